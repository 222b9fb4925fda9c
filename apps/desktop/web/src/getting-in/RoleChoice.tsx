// First launch: this machine becomes the hub, or joins one as a station
// (find it, check its identity, pair with the code shown on it).
import { useEffect, useState } from 'preact/hooks';
import { AppError, connect, errorText, logError, machine, shell, t, toAppError, type FoundHub, type HubIdentity, tn } from '../app';
import { Banner, Button, CenterPanel, Spinner, TextField } from '../ui';

type Step = { name: 'choose' } | { name: 'find' } | { name: 'confirm'; address: string; identity: HubIdentity } | { name: 'pair'; address: string; identity: HubIdentity };

/** Words for a shell error; the pairing route's refusals get our own texts. */
export function commandErrorText(e: AppError): string {
  if (e.code === 'pairing_failed') {
    if (/no pairing code/i.test(e.message)) return t('in.pairing.no_code');
    if (/expired/i.test(e.message)) return t('in.pairing.expired');
    if (/doesn't match/i.test(e.message)) return t('in.pairing.wrong_code');
  }
  return errorText(e);
}

/** How a found hub is reached: its first address with the port; IPv6 in brackets. */
export function addressOf(h: FoundHub): string {
  const a = h.addresses[0] ?? '';
  return a.includes(':') ? `[${a}]:${h.port}` : `${a}:${h.port}`;
}

/** The fingerprint in groups of four, easier to compare by eye. */
function groups(fp: string): string {
  return (fp.match(/.{1,4}/g) ?? []).join(' ');
}

export function RoleChoice() {
  const [step, setStep] = useState<Step>({ name: 'choose' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AppError | null>(null);

  const becomeHub = async () => {
    setBusy(true);
    setError(null);
    try {
      await shell.becomeHub();
      await connect();
    } catch (e) {
      const err = toAppError(e);
      if (err.code === 'internal') logError('become_hub', err);
      setError(err);
      setBusy(false);
    }
  };

  if (step.name === 'find') return <FindHub onBack={() => setStep({ name: 'choose' })} onFound={(address, identity) => setStep({ name: 'confirm', address, identity })} />;
  if (step.name === 'confirm') {
    const { identity, address } = step;
    return (
      <CenterPanel label={t('in.confirm.title')}>
        <h1>{t('in.confirm.title')}</h1>
        <p>{t('in.confirm.lead')}</p>
        <dl class="stack" style={{ margin: 0 }}>
          <div>
            <dt class="muted">{t('in.confirm.name')}</dt>
            <dd style={{ margin: 0, fontSize: 'var(--text-lg)', fontWeight: 700 }}>{identity.name || t('in.join.unnamed')}</dd>
            <dd style={{ margin: 0 }} class="muted">{address}</dd>
          </div>
          <div>
            <dt class="muted">{t('in.confirm.fingerprint')}</dt>
            <dd style={{ margin: 0, fontFamily: 'var(--mono)', fontSize: 'var(--text-lg)' }} data-testid="fingerprint">
              {groups(identity.fingerprint.slice(0, 16))}
            </dd>
          </div>
        </dl>
        <div class="row">
          <Button variant="primary" size="lg" onClick={() => setStep({ name: 'pair', address, identity })}>
            {t('in.confirm.yes')}
          </Button>
          <Button size="lg" onClick={() => setStep({ name: 'find' })}>
            {t('in.confirm.no')}
          </Button>
        </div>
      </CenterPanel>
    );
  }
  if (step.name === 'pair') return <Pair address={step.address} identity={step.identity} onBack={() => setStep({ name: 'find' })} />;

  return (
    <CenterPanel wide label={t('in.role.title')}>
      <h1>{t('in.role.title')}</h1>
      <p class="muted">{t('in.role.lead')}</p>
      <PairAgainNotice />
      {error && <Banner kind="error">{commandErrorText(error)}</Banner>}
      {busy ? (
        <Spinner label={t('in.role.starting')} />
      ) : (
        <div class="row" style={{ alignItems: 'stretch' }}>
          <button class="tile choice grow" onClick={becomeHub}>
            <span class="tile-title" style={{ fontSize: 'var(--text-lg)' }}>{t('in.role.hub')}</span>
            <span class="tile-sub">{t('in.role.hubHelp')}</span>
          </button>
          <button class="tile choice grow" onClick={() => setStep({ name: 'find' })}>
            <span class="tile-title" style={{ fontSize: 'var(--text-lg)' }}>{t('in.role.join')}</span>
            <span class="tile-sub">{t('in.role.joinHelp')}</span>
          </button>
        </div>
      )}
    </CenterPanel>
  );
}

function FindHub({ onBack, onFound }: { onBack: () => void; onFound: (address: string, identity: HubIdentity) => void }) {
  const [found, setFound] = useState<FoundHub[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [address, setAddress] = useState('');
  const [checking, setChecking] = useState<string | null>(null);
  const [error, setError] = useState<AppError | null>(null);

  const search = async () => {
    setSearching(true);
    setError(null);
    try {
      setFound(await shell.discoverHubs());
    } catch (e) {
      setError(toAppError(e));
      setFound([]);
    }
    setSearching(false);
  };
  useEffect(() => {
    void search();
  }, []);

  const probe = async (addr: string, fingerprint: string | null) => {
    setChecking(addr);
    setError(null);
    try {
      const identity = await shell.probeHub(addr, fingerprint);
      onFound(addr, identity);
    } catch (e) {
      setError(toAppError(e));
      setChecking(null);
    }
  };

  return (
    <CenterPanel wide label={t('in.join.title')}>
      <div class="row spread">
        <h1>{t('in.join.title')}</h1>
        <Button variant="ghost" onClick={onBack}>
          {t('in.join.back')}
        </Button>
      </div>
      {error && <Banner kind="error">{commandErrorText(error)}</Banner>}
      <section class="stack" aria-label={t('in.join.found')}>
        <div class="row spread">
          <h2>{t('in.join.found')}</h2>
          <Button onClick={search} busy={searching}>
            {t('in.join.searchAgain')}
          </Button>
        </div>
        {searching && !found?.length ? (
          <Spinner label={t('in.join.searching')} />
        ) : found && found.length === 0 ? (
          <p class="muted">{t('in.join.none')}</p>
        ) : (
          <div class="tiles">
            {(found ?? []).map((h) => {
              const addr = addressOf(h);
              const name = h.name || t('in.join.unnamed');
              return (
                <button key={h.id} class="tile" disabled={!!checking} onClick={() => probe(addr, h.fingerprint || null)}>
                  <span class="tile-title">{tn('in.join.pick', { name })}</span>
                  <span class="tile-sub">{checking === addr ? t('in.join.checking') : addr}</span>
                </button>
              );
            })}
          </div>
        )}
      </section>
      <form
        class="row"
        style={{ alignItems: 'flex-end' }}
        onSubmit={(e) => {
          e.preventDefault();
          if (address.trim()) void probe(address.trim(), null);
        }}
      >
        <div class="grow">
          <TextField label={t('in.join.address')} hint={t('in.join.addressHint')} value={address} onValue={setAddress} autoComplete="off" />
        </div>
        <Button type="submit" variant="primary" busy={checking === address.trim() && !!checking} disabled={!address.trim()}>
          {t('in.join.check')}
        </Button>
      </form>
    </CenterPanel>
  );
}

const KINDS = ['register', 'kds', 'mobile'] as const;

function Pair({ address, identity, onBack }: { address: string; identity: HubIdentity; onBack: () => void }) {
  const [code, setCode] = useState('');
  const [name, setName] = useState('');
  const [kind, setKind] = useState<(typeof KINDS)[number]>('register');
  const [errors, setErrors] = useState<{ code?: string; name?: string }>({});
  const [error, setError] = useState<AppError | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    const digits = code.replace(/\D/g, '');
    const trimmed = name.trim();
    const errs: { code?: string; name?: string } = {};
    if (digits.length !== 6) errs.code = t('in.pair.codeInvalid');
    if (!trimmed) errs.name = t('in.pair.nameRequired');
    else if ([...trimmed].length > 40) errs.name = t('in.pair.nameTooLong');
    setErrors(errs);
    if (errs.code || errs.name) return;
    setBusy(true);
    setError(null);
    try {
      await shell.joinHub({ address, fingerprint: identity.fingerprint, code: digits, name: trimmed, kind });
      await connect();
    } catch (err) {
      const a = toAppError(err);
      if (a.code === 'internal') logError('join_hub', a);
      setError(a);
      setBusy(false);
    }
  };

  return (
    <CenterPanel wide label={t('in.pair.title')}>
      <div class="row spread">
        <h1>{t('in.pair.title')}</h1>
        <Button variant="ghost" onClick={onBack}>
          {t('in.join.back')}
        </Button>
      </div>
      <p class="muted">
        {identity.name || t('in.join.unnamed')} · {address}
      </p>
      <p>{t('in.pair.lead')}</p>
      {error && <Banner kind="error">{commandErrorText(error)}</Banner>}
      <form class="stack" onSubmit={submit} noValidate>
        <TextField
          label={t('in.pair.code')}
          hint={t('in.pair.codeHint')}
          value={code}
          onValue={setCode}
          error={errors.code}
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={9}
          style={{ fontSize: 'var(--text-xl)', letterSpacing: '0.3em', maxWidth: '260px' }}
        />
        <TextField label={t('in.pair.name')} hint={t('in.pair.nameHint')} value={name} onValue={setName} error={errors.name} maxLength={60} />
        <fieldset class="stack" style={{ border: 0, padding: 0, margin: 0 }}>
          <legend class="field-label" style={{ marginBottom: 'var(--s2)' }}>
            {t('in.pair.kind')}
          </legend>
          <div class="tiles" role="radiogroup" aria-label={t('in.pair.kind')}>
            {KINDS.map((k) => (
              <button type="button" key={k} class="tile" role="radio" aria-checked={kind === k} onClick={() => setKind(k)}>
                <span class="tile-title">{t(`in.pair.kind.${k}`)}</span>
                <span class="tile-sub">{t(`in.pair.kind.${k}Help`)}</span>
              </button>
            ))}
          </div>
        </fieldset>
        <div class="row">
          <Button type="submit" variant="primary" size="lg" busy={busy}>
            {busy ? t('in.pair.pairing') : t('in.pair.submit')}
          </Button>
        </div>
      </form>
    </CenterPanel>
  );
}

/** A station that lost its saved pairing says so, and where the old one may wait to be revoked. */
function PairAgainNotice() {
  const m = machine.value;
  const lost = m?.role === 'unset' ? m.pairAgain : undefined;
  if (!lost) return null;
  const hub = lost.hubName ?? lost.address;
  return (
    <Banner kind="warn">
      <div>
        <strong>{t('in.pairAgain.title')}</strong>
        <div style={{ fontWeight: 'normal' }}>
          {t('in.pairAgain.lead')}
          {hub && ' ' + t(lost.deviceName ? 'in.pairAgain.revokeNamed' : 'in.pairAgain.revoke', { hub, device: lost.deviceName ?? '' })}
        </div>
      </div>
    </Banner>
  );
}
