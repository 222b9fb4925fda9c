// First-run setup: the restaurant, its taxes and its owner, in three steps.
// Errors of the hub's 422 are shown at their fields, on the step that has them.
import { useMemo, useState } from 'preact/hooks';
import { api, AppError, errorText, fieldText, locale, parseAll, setupDone, t, toAppError, type FieldDef, type Location, type SetupStatus } from '../app';
import { Banner, Button, CenterPanel, Checkbox, SelectField, TextField } from '../ui';

export const CURRENCIES = ['MXN', 'USD', 'CAD', 'EUR', 'GTQ', 'COP', 'PEN', 'ARS', 'CLP'];

function zones(): string[] {
  let list: string[] = [];
  try {
    list = (Intl as unknown as { supportedValuesOf(k: string): string[] }).supportedValuesOf('timeZone');
  } catch {
    list = [];
  }
  // The hub takes "UTC" or an Area/Location name.
  return ['UTC', ...list.filter((z) => z.includes('/'))];
}

function systemZone(all: string[]): string {
  const z = Intl.DateTimeFormat().resolvedOptions().timeZone;
  return all.includes(z) ? z : 'America/Mexico_City';
}

interface TaxRow {
  name: string;
  percent: string;
  isDefault: boolean;
}

/** What a new owner of that country expects the wizard to start from. */
interface Defaults { currency: string; tax: TaxRow; taxInclusive: boolean }

// The countries whose zone the tz database names, by the zones' cities; the rest by language.
const US = /^(America\/(New_York|Detroit|Kentucky\/.*|Indiana\/.*|Chicago|Menominee|North_Dakota\/.*|Denver|Boise|Phoenix|Los_Angeles|Anchorage|Juneau|Sitka|Metlakatla|Yakutat|Nome|Adak)|Pacific\/Honolulu)$/;
const BY_ZONE: [RegExp, Defaults][] = [
  // US menus are priced before sales tax, whose rate the city sets
  [US, { currency: 'USD', tax: { name: 'Sales tax', percent: '', isDefault: true }, taxInclusive: false }],
  [/^America\/(Mexico_City|Cancun|Merida|Monterrey|Matamoros|Chihuahua|Ciudad_Juarez|Ojinaga|Mazatlan|Bahia_Banderas|Hermosillo|Tijuana)$/,
    { currency: 'MXN', tax: { name: 'IVA', percent: '16', isDefault: true }, taxInclusive: true }],
  [/^America\/(Toronto|Vancouver|Edmonton|Winnipeg|Halifax|St_Johns|Regina|Moncton|Whitehorse|Yellowknife)$/,
    { currency: 'CAD', tax: { name: 'GST', percent: '5', isDefault: true }, taxInclusive: false }],
  [/^America\/Guatemala$/, { currency: 'GTQ', tax: { name: 'IVA', percent: '12', isDefault: true }, taxInclusive: true }],
  [/^America\/Bogota$/, { currency: 'COP', tax: { name: 'IVA', percent: '19', isDefault: true }, taxInclusive: true }],
  [/^America\/Lima$/, { currency: 'PEN', tax: { name: 'IGV', percent: '18', isDefault: true }, taxInclusive: true }],
  [/^America\/Argentina\//, { currency: 'ARS', tax: { name: 'IVA', percent: '21', isDefault: true }, taxInclusive: true }],
  [/^America\/Santiago$/, { currency: 'CLP', tax: { name: 'IVA', percent: '19', isDefault: true }, taxInclusive: true }],
  [/^(Europe\/Madrid|Atlantic\/Canary|Africa\/Ceuta)$/, { currency: 'EUR', tax: { name: 'IVA', percent: '10', isDefault: true }, taxInclusive: true }],
];

export function defaultsFor(lang: 'es' | 'en', zone: string): Defaults {
  const found = BY_ZONE.find(([z]) => z.test(zone));
  if (found) return found[1];
  return lang === 'en'
    ? { currency: 'USD', tax: { name: 'Sales tax', percent: '', isDefault: true }, taxInclusive: false }
    : { currency: 'MXN', tax: { name: 'IVA', percent: '16', isDefault: true }, taxInclusive: true };
}

// a rate is read as every form of the frame reads a percentage (two decimals at most), below 1000 %
const RATE: FieldDef = { name: 'rateBp', kind: 'percent', label: '', required: true, check: (v) => ((v as number) >= 100_000 ? t('in.setup.percentMax') : null) };
const rateOf = (text: string) => parseAll([RATE], { rateBp: text });

// the fields the wizard shows an error at
const SHOWN = /^(restaurantName|currency|timezone|locale|ownerName|ownerPin|ownerPin2|taxRates|taxRates\.\d+\.(name|rateBp))$/;

const STEP_OF_FIELD = (field: string): number =>
  field.startsWith('taxRates') ? 1 : field.startsWith('owner') ? 2 : 0;

export function Setup() {
  const allZones = useMemo(zones, []);
  const [step, setStep] = useState(0);
  const [name, setName] = useState('');
  const [timezone, setTimezoneOnly] = useState(() => systemZone(allZones));
  const [lang, setLang] = useState<'es' | 'en'>(locale.value);
  const first = useMemo(() => defaultsFor(locale.value, timezone), []);
  const [currency, setCurrencyOnly] = useState(first.currency);
  const [taxInclusive, setTaxInclusiveOnly] = useState(first.taxInclusive);
  const [taxes, setTaxesOnly] = useState<TaxRow[]>([first.tax]);
  // the defaults follow the language and the zone until the owner changes what they set
  const [touched, setTouched] = useState({ currency: false, taxes: false, inclusive: false });
  const setCurrency = (v: string) => { setTouched((x) => ({ ...x, currency: true })); setCurrencyOnly(v); };
  const setTaxInclusive = (v: boolean) => { setTouched((x) => ({ ...x, inclusive: true })); setTaxInclusiveOnly(v); };
  const setTaxes = (v: TaxRow[]) => { setTouched((x) => ({ ...x, taxes: true })); setTaxesOnly(v); };
  const follow = (l: 'es' | 'en', zone: string) => {
    const d = defaultsFor(l, zone);
    if (!touched.currency) setCurrencyOnly(d.currency);
    if (!touched.inclusive) setTaxInclusiveOnly(d.taxInclusive);
    if (!touched.taxes) setTaxesOnly([d.tax]);
  };
  const setTimezone = (z: string) => { setTimezoneOnly(z); follow(lang, z); };
  const [ownerName, setOwnerName] = useState('');
  const [pin, setPin] = useState('');
  const [pin2, setPin2] = useState('');
  const [fields, setFields] = useState<Record<string, string>>({});
  const [error, setError] = useState<AppError | null>(null);
  const [busy, setBusy] = useState(false);
  // A field's error stays until that field changes.
  const edit = <V,>(field: string, set: (v: V) => void) => (v: V) => {
    set(v);
    if (fields[field] !== undefined) {
      const { [field]: _gone, ...rest } = fields;
      setFields(rest);
    }
  };

  const chooseLang = (v: string) => {
    const l = v === 'en' ? 'en' : 'es';
    setLang(l);
    locale.value = l;
    follow(l, timezone);
  };

  const setTax = (i: number, patch: Partial<TaxRow>) =>
    setTaxes(taxes.map((row, j) => (j === i ? { ...row, ...patch } : patch.isDefault ? { ...row, isDefault: false } : row)));

  const rateErrors = (): Record<string, string> => {
    const errs: Record<string, string> = {};
    taxes.forEach((row, i) => {
      const bad = rateOf(row.percent).bad.rateBp;
      if (bad) errs[`taxRates.${i}.rateBp`] = bad;
    });
    return errs;
  };
  const local = (): Record<string, string> => {
    const errs = rateErrors();
    if (pin !== pin2) errs.ownerPin2 = t('in.setup.pinMismatch');
    return errs;
  };

  const submit = async () => {
    const errs = local();
    setFields(errs);
    setError(null);
    if (Object.keys(errs).length) {
      setStep(Math.min(...Object.keys(errs).map(STEP_OF_FIELD)));
      return;
    }
    const body = {
      restaurantName: name,
      currency,
      timezone,
      locale: lang,
      taxInclusive,
      taxRates: taxes.map((row) => ({ name: row.name, rateBp: rateOf(row.percent).values.rateBp as number, isDefault: row.isDefault })),
      ownerName,
      ownerPin: pin,
    };
    setBusy(true);
    try {
      // resent unchanged after a lost answer, the client keeps its key: one restaurant
      const created = await api.post<Location>('/setup', body);
      setupDone(created);
    } catch (e) {
      const err = toAppError(e);
      if (err.code === 'already_set_up') {
        const status = await api.get<SetupStatus>('/setup').catch(() => null);
        if (status?.location) return setupDone(status.location);
      }
      setBusy(false);
      if (err.code === 'validation_failed' && err.fields.length) {
        const byField: Record<string, string> = {};
        const loose: string[] = [];
        for (const f of err.fields) {
          if (SHOWN.test(f.field)) byField[f.field] ??= fieldText(f.code);
          else loose.push(fieldText(f.code));
        }
        setFields(byField);
        setStep(Math.min(...err.fields.map((f) => STEP_OF_FIELD(f.field))));
        // the form speaks only of what no field shows
        setError(loose.length ? new AppError('validation_failed', loose.join(' ')) : null);
      } else {
        setError(err);
      }
    }
  };

  const titles = [t('in.setup.step.place'), t('in.setup.step.taxes'), t('in.setup.step.owner')];
  const defaultIndex = taxes.findIndex((r) => r.isDefault);

  return (
    <CenterPanel wide label={t('in.setup.title')}>
      <div class="row spread">
        <h1>{t('in.setup.title')}</h1>
        <span class="muted">{t('in.setup.stepOf', { n: step + 1, total: 3 })}</span>
      </div>
      <ol class="row" style={{ listStyle: 'none', padding: 0, margin: 0, gap: 'var(--s2)' }} aria-label={t('in.setup.title')}>
        {titles.map((title, i) => (
          <li key={title} aria-current={i === step ? 'step' : undefined} class="banner" style={{ background: i === step ? 'var(--primary-soft)' : 'var(--surface-2)', fontWeight: i === step ? 700 : 500 }}>
            {i + 1}. {title}
          </li>
        ))}
      </ol>
      {error && <Banner kind="error">{error.code === 'validation_failed' ? error.message : errorText(error)}</Banner>}
      <form
        class="stack"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          // a rate that cannot be kept is said at its field before the owner moves on
          const bad = step === 1 ? rateErrors() : {};
          if (Object.keys(bad).length) setFields({ ...fields, ...bad });
          else if (step < 2) setStep(step + 1);
          else void submit();
        }}
      >
        {step === 0 && (
          <>
            <h2>{titles[0]}</h2>
            <TextField label={t('in.setup.name')} value={name} onValue={edit('restaurantName', setName)} error={fields.restaurantName} maxLength={120} autoComplete="organization" />
            <div class="row" style={{ alignItems: 'flex-start' }}>
              <div class="grow">
                <SelectField label={t('in.setup.currency')} value={currency} onValue={edit('currency', setCurrency)} error={fields.currency} options={CURRENCIES.map((c) => ({ value: c, label: t(`currency.${c}`) }))} />
              </div>
              <div class="grow">
                <SelectField label={t('in.setup.timezone')} value={timezone} onValue={edit('timezone', setTimezone)} error={fields.timezone} options={allZones.map((z) => ({ value: z, label: z.replace(/_/g, ' ') }))} />
              </div>
            </div>
            <SelectField
              label={t('in.setup.locale')}
              value={lang}
              onValue={edit('locale', chooseLang)}
              error={fields.locale}
              options={[
                { value: 'es', label: t('in.setup.locale.es') },
                { value: 'en', label: t('in.setup.locale.en') },
              ]}
            />
            <Checkbox label={t('in.setup.taxInclusive')} checked={taxInclusive} onValue={setTaxInclusive} />
          </>
        )}
        {step === 1 && (
          <>
            <h2>{titles[1]}</h2>
            <p class="muted">{t('in.setup.taxesLead')}</p>
            {taxes.length === 0 && <p>{t('in.setup.noTaxes')}</p>}
            {taxes.map((row, i) => (
              <div key={i} class="row" style={{ alignItems: 'flex-start' }}>
                <div class="grow">
                  <TextField label={t('in.setup.taxName', { n: i + 1 })} value={row.name} onValue={edit(`taxRates.${i}.name`, (v: string) => setTax(i, { name: v }))} error={fields[`taxRates.${i}.name`]} maxLength={60} />
                </div>
                <div style={{ width: '230px' }}>
                  <TextField label={t('in.setup.taxRate', { n: i + 1 })} value={row.percent} onValue={edit(`taxRates.${i}.rateBp`, (v: string) => setTax(i, { percent: v }))} error={fields[`taxRates.${i}.rateBp`]} inputMode="decimal" />
                </div>
                <label class="check" style={{ marginTop: '22px' }}>
                  <input type="radio" name="default-tax" checked={i === defaultIndex} onChange={() => setTax(i, { isDefault: true })} />
                  <span>{t('in.setup.taxDefault')}</span>
                </label>
                <Button variant="ghost" style={{ marginTop: '22px' }} aria-label={t('in.setup.taxRemove', { n: i + 1 })} onClick={() => {
                  const rest = taxes.filter((_, j) => j !== i);
                  if (rest.length && !rest.some((r) => r.isDefault)) rest[0] = { ...rest[0], isDefault: true };
                  setTaxes(rest);
                }}>
                  {t('in.setup.taxRemoveShort')}
                </Button>
              </div>
            ))}
            {fields.taxRates && <span class="field-error" role="alert">{fields.taxRates}</span>}
            <div>
              <Button onClick={() => setTaxes([...taxes, { name: '', percent: '', isDefault: taxes.length === 0 }])}>{t('in.setup.taxAdd')}</Button>
            </div>
          </>
        )}
        {step === 2 && (
          <>
            <h2>{titles[2]}</h2>
            <p class="muted">{t('in.setup.ownerLead')}</p>
            <TextField label={t('in.setup.ownerName')} value={ownerName} onValue={edit('ownerName', setOwnerName)} error={fields.ownerName} maxLength={80} autoComplete="name" />
            <div class="row" style={{ alignItems: 'flex-start' }}>
              <div class="grow">
                <TextField label={t('in.setup.ownerPin')} hint={t('in.setup.ownerPinHint')} type="password" inputMode="numeric" value={pin} onValue={edit('ownerPin', setPin)} error={fields.ownerPin} autoComplete="new-password" />
              </div>
              <div class="grow">
                <TextField label={t('in.setup.ownerPin2')} type="password" inputMode="numeric" value={pin2} onValue={edit('ownerPin2', setPin2)} error={fields.ownerPin2} autoComplete="new-password" />
              </div>
            </div>
          </>
        )}
        <div class="row spread">
          {step > 0 ? <Button onClick={() => setStep(step - 1)}>{t('in.setup.back')}</Button> : <span />}
          <Button type="submit" variant="primary" size="lg" busy={busy}>
            {step < 2 ? t('in.setup.next') : busy ? t('in.setup.saving') : t('in.setup.finish')}
          </Button>
        </div>
      </form>
    </CenterPanel>
  );
}
