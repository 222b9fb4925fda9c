// A form described as data: each field has a kind (text, money, quantity with
// its unit, percentage, whole number, choice, switch, printer address, date
// in the restaurant's language, lines of fields), its check, and its error at the field until the field changes. What was typed
// is kept as a draft when the form goes away unsaved, and comes back with it.
import { AppError, toAppError } from './errors';
import { errorText, fieldText, formats, locale, t } from './i18n';
import { costFromText, parseDecimal, quantityFromText, toMinor, type BaseUnit } from './money';
import type { ComponentChildren } from 'preact';
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Banner, Button, SelectField, TextField, optionText } from '../ui';

export type FieldKind = 'text' | 'money' | 'cost' | 'quantity' | 'percent' | 'whole' | 'choice' | 'switch' | 'address' | 'date' | 'lines';
export type Raw = { [name: string]: string | boolean | Raw[] };
export type Values = Record<string, unknown>;

export interface FieldDef {
  /** The key of the typed values and of the parsed ones. */
  name: string;
  kind: FieldKind;
  label: string;
  hint?: string;
  /** The hub's name for the field when it differs from `name`. */
  path?: string;
  required?: boolean;
  /** The hub's limit of characters, said at the field before anything is sent. */
  maxLength?: number;
  /** Quantity: the base unit the amount is typed in; cost: the base unit it is kept per. */
  unit?: string;
  /** Cost: the words of what it is typed per ("por kg"). */
  per?: string;
  /** Whole numbers: the range the hub takes. */
  min?: number;
  max?: number;
  /** Money and whole numbers below zero are refused unless signed. */
  signed?: boolean;
  options?: { value: string; label: string }[];
  /** Choice: its few options as buttons side by side, for a touch screen, in place of a drop-down. */
  buttons?: boolean;
  /** Choice as buttons: what the pick asks next, drawn under them (an amount on a screen's keypad). */
  under?: ComponentChildren;
  /** A check of the parsed value against the others; a text says what to change. */
  check?: (value: unknown, values: Values) => string | null;
  /** Another record already has this text: said at the field, not refused. */
  taken?: (text: string) => boolean;
  disabled?: boolean;
  wide?: boolean;
  /** Typed without being shown (a PIN). */
  secret?: boolean;
  /** A text of several lines (a receipt's header): the lines it shows. */
  lines?: number;
  /** What an empty text sends: nothing typed is an empty text, not "none". */
  keepEmpty?: boolean;
  /** Lines: the fields of line `i` (from what it holds), what a new line holds, and the words of its buttons. */
  line?: (raw: Raw, i: number) => FieldDef[];
  blank?: () => Raw;
  addLabel?: string;
  lineLabel?: (i: number) => string;
  removeLabel?: (i: number) => string;
  /** Lines: a text under the fields of a line (what the line comes to). */
  note?: (raw: Raw, i: number) => ComponentChildren;
  /** Lines: each line in its own box (lines of several rows). */
  boxed?: boolean;
  /** Lines: how few there may be (1 unless told). */
  minLines?: number;
  addDisabled?: boolean;
  /** Lines: the hub's lists that belong to these lines, and the field of a line each goes to (`pricesCents` to `price`). */
  also?: Record<string, string>;
  /** Lines: what else changes with the lines when one is added or removed (the amounts per size of a recipe). */
  onList?: (raw: Raw, rows: Raw[], removed: number | null) => Raw;
}

const chars = (s: string) => [...s].length;

/** One field's typed text as its value, or the words of what to change. */
export function parseField(f: FieldDef, raw: string | boolean | Raw[]): { value: unknown } | { error: string } {
  if (f.kind === 'switch') return { value: raw === true };
  if (f.kind === 'lines') return { value: raw };
  const text = String(raw ?? '');
  const s = text.trim();
  if (f.kind === 'choice') {
    if (f.required && s === '') return { error: t('field.required') };
    return { value: s === '' ? null : s };
  }
  if (s === '') return f.required ? { error: t('field.required') } : { value: f.keepEmpty ? '' : null };
  if (f.kind === 'text') {
    if (f.maxLength && chars(s) > f.maxLength) return { error: t('form.tooLong', { n: f.maxLength, has: chars(s) }) };
    return { value: s };
  }
  if (f.kind === 'address') return addressError(s) ?? { value: s };
  if (f.kind === 'date') {
    const iso = parseDate(s);
    return iso ? { value: iso } : { error: t('form.date', { pattern: datePattern().words, example: dateText(EXAMPLE) }) };
  }
  const negative = /^[-\u2212]/.test(s);
  if (negative && !f.signed) return { error: t('form.negative') };
  if (f.kind === 'whole') {
    const v = parseDecimal(s, 0, f.signed);
    if (v === null) return { error: t('form.badWhole') };
    if ((f.min !== undefined && v < f.min) || (f.max !== undefined && v > f.max)) {
      return { error: t('form.range', { min: f.min ?? '', max: f.max ?? '' }) };
    }
    return { value: v };
  }
  if (f.kind === 'cost') {
    const v = costFromText(s, (f.unit ?? 'g') as BaseUnit);
    return v === null ? { error: t('form.badNumber') } : { value: v };
  }
  const digits = f.kind === 'money' ? formats.value.currencyDigits : f.kind === 'quantity' ? 3 : 2;
  const v = f.kind === 'money' ? toMinor(s, digits, { signed: f.signed }) : f.kind === 'quantity' ? quantityFromText(s, 1, { signed: f.signed }) : parseDecimal(s, digits, f.signed);
  if (v === null) {
    // A fourth decimal of a quantity or a third of a percentage is a number the hub cannot keep.
    if (parseDecimal(s, digits + 6, f.signed) !== null) return { error: t(`form.digits.${f.kind}`, { n: digits }) };
    return { error: f.kind === 'percent' ? t('form.badRate') : t('form.badNumber') };
  }
  return { value: v };
}

/**
 * Every field's typed text as its value, or the words of what to change, keyed
 * by where the field is (`note`, `lines.0.qty`); then each field's check.
 */
export function parseAll(fields: FieldDef[], raw: Raw, at = ''): { values: Values; bad: Record<string, string> } {
  const values: Values = {};
  const bad: Record<string, string> = {};
  for (const f of fields) {
    if (f.kind === 'lines') {
      const rows = (raw[f.name] as Raw[] | undefined) ?? [];
      values[f.name] = rows.map((r, i) => {
        const one = parseAll(f.line!(r, i), r, `${at}${f.name}.${i}.`);
        Object.assign(bad, one.bad);
        return one.values;
      });
      continue;
    }
    const r = parseField(f, raw[f.name] ?? '');
    if ('error' in r) bad[at + f.name] = r.error;
    else values[f.name] = r.value;
  }
  for (const f of fields) {
    if (bad[at + f.name] || !f.check) continue;
    const msg = f.check(values[f.name], values);
    if (msg) bad[at + f.name] = msg;
  }
  return { values, bad };
}

/** Where the form shows the hub's error of `path` (`lines.1.qtyMilli`), or null when no field holds it. */
function keyOf(fields: FieldDef[], raw: Raw, path: string, at = ''): string | null {
  for (const f of fields) {
    for (const [list, sub] of Object.entries(f.also ?? {})) {
      const m = new RegExp(`^${list}\\.(\\d+)$`).exec(path);
      if (m) return `${at}${f.name}.${m[1]}.${sub}`;
    }
    const p = f.path ?? f.name;
    if (path !== p && !path.startsWith(`${p}.`)) continue;
    if (f.kind !== 'lines' || path === p) return at + f.name;
    const [index, ...rest] = path.slice(p.length + 1).split('.');
    const row = ((raw[f.name] as Raw[] | undefined) ?? [])[Number(index)];
    if (!row) return at + f.name;
    const sub = f.line!(row, Number(index));
    const inner = `${at}${f.name}.${index}.`;
    return (rest.length ? keyOf(sub, row, rest.join('.'), inner) : null) ?? inner + sub[0].name;
  }
  return null;
}

// A date is typed as the restaurant's language writes it (17/12/2026 in
// Spanish, 12/17/2026 in English), whatever the language of the browser or of
// the machine, which a native date field would follow.
const EXAMPLE = '2026-12-17';

/** The order of day, month and year in the restaurant's language, its separator and the words of the pattern. */
function datePattern(): { order: string[]; sep: string; words: string } {
  const parts = new Intl.DateTimeFormat(locale.value, { day: '2-digit', month: '2-digit', year: 'numeric', timeZone: 'UTC' }).formatToParts(new Date(Date.UTC(2026, 11, 17)));
  const order = parts.filter((p) => p.type === 'day' || p.type === 'month' || p.type === 'year').map((p) => p.type);
  const sep = parts.find((p) => p.type === 'literal')?.value ?? '/';
  return { order, sep, words: order.map((k) => t(`form.date.${k}`)).join(sep) };
}

/** "2026-12-17" as the restaurant writes it: "17/12/2026" or "12/17/2026". */
export function dateText(iso: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso);
  if (!m) return iso;
  const { order, sep } = datePattern();
  const part: Record<string, string> = { year: m[1], month: m[2], day: m[3] };
  return order.map((k) => part[k]).join(sep);
}

/** A typed date in the restaurant's order (any of / . - between), or "2026-12-17", as "2026-12-17"; null when it is no day. */
export function parseDate(text: string): string | null {
  const s = text.trim();
  let y: number, mo: number, d: number;
  const iso = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(s);
  if (iso) [y, mo, d] = [Number(iso[1]), Number(iso[2]), Number(iso[3])];
  else {
    const m = /^(\d{1,4})[/.-](\d{1,2})[/.-](\d{1,4})$/.exec(s);
    if (!m) return null;
    const { order } = datePattern();
    const n: Record<string, string> = {};
    order.forEach((k, i) => (n[k] = m[i + 1]));
    if (n.year.length !== 4) return null;
    [y, mo, d] = [Number(n.year), Number(n.month), Number(n.day)];
  }
  const at = new Date(Date.UTC(y, mo - 1, d));
  if (at.getUTCFullYear() !== y || at.getUTCMonth() !== mo - 1 || at.getUTCDate() !== d) return null;
  return `${String(y).padStart(4, '0')}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')}`;
}

/** A network printer's address: a host, and a port from 1 to 65535 when one is given. */
function addressError(s: string): { error: string } | null {
  const m = /^(\[[0-9a-fA-F:.]+\]|[^\s:/]+)(?::(\d*))?$/.exec(s);
  if (!m || m[1] === '') return { error: t('form.address') };
  if (m[2] !== undefined) {
    const port = Number(m[2]);
    if (m[2] === '' || !Number.isInteger(port) || port < 1 || port > 65535) return { error: t('form.port') };
  }
  return null;
}

// Drawn as nothing: zero-width spaces and joiners, direction marks, soft hyphen, BOM, variation selectors.
const INVISIBLE = /[\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0]/g;
const asRead = (s: string) => s.replace(INVISIBLE, '').trim().toLocaleLowerCase();

/** Another record of the list has this name (compared as people read it: invisible characters do not count). */
export const nameTaken = (names: string[], own?: string) => (text: string) => {
  const k = asRead(text);
  return names.some((n) => asRead(n) === k && n !== own);
};


export type Path = (string | number)[];

/** `raw` with the fields of `patch` set in the record at `at` (a path through lines), the rest as it was. */
function putIn(raw: Raw, at: Path, patch: Raw): Raw {
  if (at.length === 0) return { ...raw, ...patch };
  const [list, i, ...rest] = at;
  const rows = [...((raw[list as string] as Raw[] | undefined) ?? [])];
  rows[i as number] = putIn(rows[i as number], rest, patch);
  return { ...raw, [list as string]: rows };
}

// Drafts outlive the form that was typed in, for the page's life.
const drafts = new Map<string, Raw>();
const kept = new Map<string, unknown>();

/** The drafts kept under keys that begin with `prefix` (a screen says where one waits). */
export function draftsUnder(prefix: string): { key: string; raw: Raw }[] {
  return [...drafts].filter(([k]) => k.startsWith(prefix)).map(([key, raw]) => ({ key, raw }));
}

/** A screen's state that outlives the screen while the page lives (which form is open). */
export function useKept<T>(key: string, initial: T): [T, (v: T) => void] {
  const [v, setV] = useState<T>(() => (kept.has(key) ? (kept.get(key) as T) : initial));
  return [
    v,
    (x: T) => {
      if (x === initial) kept.delete(key);
      else kept.set(key, x);
      setV(x);
    },
  ];
}

export interface DataForm {
  fields: FieldDef[];
  raw: Raw;
  set: (name: string, v: string | boolean) => void;
  setMany: (patch: Raw) => void;
  /** Changes fields of the line at `at` (`['groups', 0, 'options', 1]`). */
  setIn: (at: Path, patch: Raw) => void;
  /** Adds or removes lines of the list at `at`: their errors go, as the lines moved. */
  setList: (at: Path, rows: Raw[], removed: number | null) => void;
  errors: Record<string, string>;
  /** Errors of the hub that no field of the form shows. */
  rest: string[];
  error: AppError | null;
  busy: boolean;
  dirty: boolean;
  restored: boolean;
  changed: (name: string) => boolean;
  /** Checks every field, then sends; resolves the answer, or null when nothing was saved. */
  submit: <R>(send: (values: Values) => Promise<R>) => Promise<R | null>;
  /** Drops the draft (a cancel or a save). */
  discard: () => void;
  /** Drops the draft and shows the form as it first was, or empty as `to` (after a record was made). */
  reset: (to?: Raw) => void;
  /** A failure of something that is not one field (a second step of a save). */
  fail: (e: unknown) => void;
}

export function useDataForm(defs: FieldDef[] | ((raw: Raw) => FieldDef[]), initial: Raw, draft?: string): DataForm {
  const [raw, setRaw] = useState<Raw>(() => (draft && drafts.get(draft)) || initial);
  const fields = typeof defs === 'function' ? defs(raw) : defs;
  const [restored, setRestored] = useState(() => !!(draft && drafts.has(draft)));
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [rest, setRest] = useState<string[]>([]);
  const [error, setError] = useState<AppError | null>(null);
  const [busy, setBusy] = useState(false);
  const first = useRef(initial);
  const changed = (name: string) => raw[name] !== first.current[name];
  const dirty = fields.some((f) => changed(f.name));
  const update = (patch: Raw, gone: (key: string) => boolean = (k) => k in patch) => {
    const next = { ...raw, ...patch };
    setRaw(next);
    // typed back to how it began, it is no draft
    if (draft) {
      if (JSON.stringify(next) === JSON.stringify(first.current)) drafts.delete(draft);
      else drafts.set(draft, next);
    }
    // An error belongs to what was typed: a change of the field (`gone` names them, inside lines too) takes it away.
    if (Object.keys(errors).some(gone)) setErrors((e) => Object.fromEntries(Object.entries(e).filter(([k]) => !gone(k))));
  };
  const discard = () => {
    if (draft) drafts.delete(draft);
  };
  return {
    fields,
    raw,
    set: (name, v) => update({ [name]: v }),
    setMany: (patch) => update(patch),
    setIn: (at, patch) => {
      const key = at.join('.');
      update(putIn(raw, at, patch), (k) => Object.keys(patch).some((n) => k === `${key}.${n}`) || k === at.slice(0, -1).join('.'));
    },
    setList: (at, rows, removed) => {
      const key = at.join('.');
      const f = at.length === 1 ? fields.find((x) => x.name === at[0]) : undefined;
      const next = putIn(raw, at.slice(0, -1), { [at[at.length - 1]]: rows });
      update(f?.onList ? f.onList(next, rows, removed) : next, (k) => k === key || k.startsWith(`${key}.`));
    },
    errors,
    rest,
    error,
    busy,
    dirty,
    restored,
    changed,
    discard,
    reset: (to) => {
      discard();
      if (to) first.current = to;
      setRaw(first.current);
      setErrors({});
      setRest([]);
      setError(null);
      setRestored(false);
    },
    fail: (e) => {
      const ae = toAppError(e);
      setError(ae);
    },
    submit: async (send) => {
      const { values, bad } = parseAll(fields, raw);
      setErrors(bad);
      setRest([]);
      setError(null);
      if (Object.keys(bad).length) return null;
      setBusy(true);
      try {
        // The client keeps the key of a request resent unchanged after a lost answer.
        const r = await send(values);
        discard();
        setRestored(false);
        first.current = raw;
        return r;
      } catch (e) {
        const ae = toAppError(e);
        const at: Record<string, string> = {};
        const other: string[] = [];
        for (const fe of ae.fields) {
          const key = keyOf(fields, raw, fe.field);
          if (key && !at[key]) at[key] = fieldText(fe.code);
          else if (!key) other.push(fieldText(fe.code));
        }
        setErrors(at);
        setRest([...new Set(other)]);
        setError(ae);
        return null;
      } finally {
        setBusy(false);
      }
    },
  };
}

/** One field of a data form, as its kind shows it. */
export function FieldView({ form, f }: { form: DataForm; f: FieldDef }) {
  if (f.kind === 'lines') return <LinesView form={form} f={f} />;
  return <FieldControl f={f} value={form.raw[f.name]} onValue={(x) => form.set(f.name, x)} error={form.errors[f.name] ?? null} changed={form.changed(f.name)} />;
}

/** Lines of the same fields (the lines of a purchase): each line its own group, added and removed by buttons. */
export function LinesView({ form, f, at = [], holder = form.raw }: { form: DataForm; f: FieldDef; at?: Path; holder?: Raw }) {
  const rows = (holder[f.name] as Raw[] | undefined) ?? [];
  const here = [...at, f.name];
  const error = form.errors[here.join('.')] ?? null;
  return (
    <div class="form-wide stack">
      {error && <span class="field-error" role="alert">{error}</span>}
      {rows.map((r, i) => {
        const subs = f.line!(r, i);
        const line = [...here, i];
        return (
          <div key={i} class={f.boxed ? 'stack inset' : 'stack'} role="group" aria-label={f.lineLabel?.(i) ?? `${f.label} ${i + 1}`}>
            <div class="row form-line">
              {subs.filter((sub) => sub.kind !== 'lines').map((sub) => (
                <FieldControl key={sub.name} cell f={sub} value={r[sub.name]} onValue={(x) => form.setIn(line, { [sub.name]: x })} error={form.errors[[...line, sub.name].join('.')] ?? null} changed={false} />
              ))}
              {rows.length > (f.minLines ?? 1) && (
                <Button variant="ghost" aria-label={f.removeLabel?.(i)} onClick={() => form.setList(here, rows.filter((_, j) => j !== i), i)}>
                  {t('form.remove')}
                </Button>
              )}
            </div>
            {f.note?.(r, i)}
            {subs.filter((sub) => sub.kind === 'lines').map((sub) => (
              <div key={sub.name} class="form-sub">
                <LinesView form={form} f={sub} at={line} holder={r} />
              </div>
            ))}
          </div>
        );
      })}
      <div>
        <Button disabled={f.addDisabled} onClick={() => form.setList(here, [...rows, f.blank!()], null)}>{f.addLabel}</Button>
      </div>
    </div>
  );
}

function ChoiceButtons({ f, value, onValue, error }: { f: FieldDef; value: string; onValue: (v: string) => void; error: string | null }) {
  const id = useId();
  return (
    <div class="field form-wide">
      <span class="field-label" id={`${id}-l`}>{f.label}</span>
      <div class="choice-buttons" role="radiogroup" aria-labelledby={`${id}-l`} aria-invalid={error ? 'true' : undefined}
        aria-describedby={[f.hint && `${id}-h`, error && `${id}-e`].filter(Boolean).join(' ') || undefined}>
        {(f.options ?? []).map((o) => (
          <button type="button" key={o.value} role="radio" aria-checked={value === o.value} disabled={f.disabled}
            class={`btn btn-secondary choice-button${value === o.value ? ' on' : ''}`} onClick={() => onValue(o.value)}>
            {optionText(o.label)}
          </button>
        ))}
      </div>
      {f.hint && <span class="field-hint" id={`${id}-h`}>{f.hint}</span>}
      {error && <span class="field-error" id={`${id}-e`} role="alert">{error}</span>}
      {f.under}
    </div>
  );
}

function FieldControl({ f, value: v, onValue, error, changed, cell }: { f: FieldDef; value: unknown; onValue: (v: string | boolean) => void; error: string | null; changed: boolean; cell?: boolean }) {
  if (f.kind === 'switch') {
    return (
      <div class={cell ? 'field form-cell' : 'field form-wide'}>
        <label class="check">
          <input type="checkbox" checked={v === true} disabled={f.disabled} onChange={(e) => onValue((e.target as HTMLInputElement).checked)} />
          <span>{f.label}</span>
        </label>
        {f.hint && <span class="field-hint">{f.hint}</span>}
        {error && <span class="field-error" role="alert">{error}</span>}
      </div>
    );
  }
  const wide = cell ? 'form-cell' : f.wide || (f.options ?? []).some((o) => chars(o.label) > 18) ? 'form-wide' : undefined;
  if (f.kind === 'choice' && f.buttons) return <ChoiceButtons f={f} value={String(v ?? '')} onValue={onValue} error={error} />;
  if (f.kind === 'choice') {
    return (
      <div class={wide}>
        <SelectField label={f.label} hint={f.hint} value={String(v ?? '')} onValue={(x) => onValue(x)} error={error} options={f.options ?? []} />
      </div>
    );
  }
  if (f.lines) {
    return (
      <div class="form-wide">
        <TextArea label={f.label} value={String(v ?? '')} onValue={(x) => onValue(x)} error={error} disabled={f.disabled} rows={f.lines} />
      </div>
    );
  }
  const label = f.kind === 'quantity' && f.unit ? `${f.label} (${f.unit})` : f.kind === 'percent' ? `${f.label} (%)` : f.label;
  const text = String(v ?? '');
  const taken = f.taken && changed && text.trim() !== '' && f.taken(text.trim());
  const hint = taken ? undefined : f.kind === 'date' ? (f.hint ?? datePattern().words) : f.hint;
  return (
    <div class={wide}>
      <TextField
        label={label}
        hint={hint}
        value={text}
        onValue={(x) => onValue(x)}
        error={error}
        {...(f.disabled ? { disabled: true } : {})}
        {...(f.secret ? { type: 'password', autoComplete: 'off' } : {})}
        inputMode={f.secret ? 'numeric' : f.kind === 'text' || f.kind === 'address' ? undefined : f.kind === 'whole' ? 'numeric' : 'decimal'}
      />
      {taken && !error && (
        <p class="field-hint form-taken" role="status">
          {t('form.taken', { name: text.trim() })}
        </p>
      )}
    </div>
  );
}

/**
 * The form itself: its title, its fields in a grid, what the hub refused that
 * no field shows, and save and cancel. It takes the focus when it opens and
 * Escape closes it (what was typed stays as a draft). A form that stands on
 * its page (settings) was not opened: it leaves the focus where it is.
 */
export function FormView({
  form,
  label,
  title,
  onSave,
  onCancel,
  saveLabel,
  before,
  after,
  actions,
  inset,
  hideSave,
  asks,
  standing,
}: {
  form: DataForm;
  label: string;
  title?: string;
  onSave: () => void;
  onCancel?: () => void;
  saveLabel?: string;
  before?: ComponentChildren;
  after?: ComponentChildren;
  actions?: ComponentChildren;
  inset?: boolean;
  /** Shown to read, not to change. */
  hideSave?: boolean;
  /** The form asks for something to show, it saves nothing. */
  asks?: boolean;
  /** Part of its page, not opened by a tap. */
  standing?: boolean;
}) {
  const ref = useRef<HTMLFormElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  // at once as the form is drawn, not after the next frame: by then a click or a key may
  // have moved the focus, and the opener would be lost
  useLayoutEffect(() => {
    const form = ref.current;
    const before = document.activeElement as HTMLElement | null;
    if (!standing) form?.querySelector<HTMLElement>('input:not([disabled]), select, textarea')?.focus();
    // focus lost to the page (a click on nothing) still lets Escape close the form
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && !ev.defaultPrevented && cancel.current && (document.activeElement === document.body || document.activeElement === null)) cancel.current();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      // closed (saved, cancelled, Escape): the focus goes back where it was, not to the page
      const now = document.activeElement;
      if (!standing && before && before !== document.body && (now === null || now === document.body || (form && form.contains(now)))) {
        requestAnimationFrame(() => {
          const at = document.activeElement;
          if (before.isConnected && (at === null || at === document.body)) before.focus();
        });
      }
    };
  }, []);
  return (
    <form
      ref={ref}
      class={inset ? 'stack inset' : 'card stack pane'}
      aria-label={label}
      onSubmit={(ev) => {
        ev.preventDefault();
        onSave();
      }}
      onKeyDown={(ev) => {
        // an Escape that a dialog above the form took closes only the dialog
        if (ev.key === 'Escape' && onCancel && !ev.defaultPrevented) {
          ev.stopPropagation();
          onCancel();
        }
      }}
    >
      {title && <h2>{title}</h2>}
      {form.restored && (
        <Banner kind="info">
          <span class="grow">{t('form.restored')}</span>
          <Button variant="ghost" onClick={() => form.reset()}>
            {t('form.discard')}
          </Button>
        </Banner>
      )}
      {before}
      <div class="form-grid">
        {form.fields.map((f) => (
          <FieldView key={f.name} form={form} f={f} />
        ))}
      </div>
      {after}
      <FormErrors form={form} asks={asks} />
      <div class="row">
        {!hideSave && (
          <Button variant="primary" type="submit" busy={form.busy}>
            {saveLabel ?? t('form.save')}
          </Button>
        )}
        {onCancel && (
          <Button
            variant="ghost"
            onClick={() => {
              form.discard();
              onCancel();
            }}
          >
            {t('form.cancel')}
          </Button>
        )}
        {actions}
      </div>
    </form>
  );
}

/** What stopped a save: fields to mend, or the hub's refusal with what no field shows. */
export function FormErrors({ form, asks }: { form: DataForm; asks?: boolean }) {
  const e = form.error;
  if (!e) return Object.keys(form.errors).length > 0 ? <Banner kind="error">{t(asks ? 'form.fixMarked' : 'form.fixFields')}</Banner> : null;
  return (
    <Banner kind="error">
      <div class="stack" style={{ gap: '4px' }}>
        <span>{e.code === 'validation_failed' ? t('form.fixFields') : errorText(e)}</span>
        {form.rest.map((x) => (
          <span key={x}>{x}</span>
        ))}
      </div>
    </Banner>
  );
}

/** A labelled text area (several lines print as several lines). */
export function TextArea({ label, value, onValue, error, disabled, rows = 3 }: { label: string; value: string; onValue: (v: string) => void; error: string | null; disabled?: boolean; rows?: number }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      <textarea class="input form-textarea" rows={rows} value={value} disabled={disabled} aria-invalid={error ? 'true' : undefined} onInput={(e) => onValue((e.target as HTMLTextAreaElement).value)} />
      {error && <span class="field-error" role="alert">{error}</span>}
    </label>
  );
}
