// The lock screen: who may sign in on this device, and a PIN pad with exactly
// as many places as the person's PIN that signs in on the last digit.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { AppError, device, errorText, machine, place, signIn, t, time, toAppError, useNow, useStaffDirectory, type StaffTile, tn } from '../app';
import { Banner, Keypad, Name, Spinner, Tile } from '../ui';

export function Lock() {
  const dir = useStaffDirectory();
  const [chosen, setChosen] = useState<StaffTile | null>(null);
  const now = useNow(10_000);
  const people = dir.data ?? [];
  // Someone who is no longer in the directory can't be signed in.
  useEffect(() => {
    if (chosen && dir.data && !dir.data.some((p) => p.id === chosen.id)) setChosen(null);
  }, [dir.data]);
  const m = machine.value;
  const deviceName = device.value?.name ?? (m?.role === 'terminal' ? m.deviceName : null);

  return (
    <main class="center-page" aria-label={t('in.lock.title')} style={{ alignItems: 'stretch' }}>
      <div class="row" style={{ width: '100%', maxWidth: '1200px', margin: '0 auto', alignItems: 'stretch', gap: 'var(--s5)' }}>
        <section class="card stack grow" style={{ padding: 'var(--s5)', minWidth: '320px' }} aria-label={t('in.lock.people')}>
          <div class="row spread" style={{ flexWrap: 'nowrap' }}>
            <div style={{ minWidth: 0, flex: '1 1 auto' }}>
              <h1 style={{ display: 'flex' }}>
                <Name text={place.value?.name} />
              </h1>
              <p class="muted">{t('in.lock.title')}</p>
            </div>
            <span style={{ fontSize: 'var(--text-xl)', fontWeight: 700 }} aria-hidden="true">
              {time(now)}
            </span>
          </div>
          {dir.error && <Banner kind="error">{errorText(dir.error)}</Banner>}
          {!dir.data && dir.loading ? (
            <Spinner label={t('app.loading')} />
          ) : people.length === 0 ? (
            <p>{t('in.lock.nobody')}</p>
          ) : (
            <div class="tiles" role="list">
              {people.map((p) => (
                <div role="listitem" key={p.id} style={{ minWidth: 0 }}>
                  <Tile name={p.name} sub={t(`role.${p.role}`)} pressed={chosen?.id === p.id} onClick={() => setChosen(p)} class="tile-block" />
                </div>
              ))}
            </div>
          )}
          {deviceName && <p class="muted">{tn('in.lock.device', { name: deviceName })}</p>}
        </section>
        {chosen ? (
          <PinPad key={chosen.id} person={chosen} onCancel={() => setChosen(null)} />
        ) : (
          people.length > 0 && (
            <section class="card stack" style={{ padding: 'var(--s5)', width: '360px', flex: 'none', justifyContent: 'center', textAlign: 'center' }}>
              <p class="muted" style={{ fontSize: 'var(--text-lg)' }}>{t('in.lock.pick')}</p>
            </section>
          )
        )}
      </div>
    </main>
  );
}

function PinPad({ person, onCancel }: { person: StaffTile; onCancel: () => void }) {
  const places = person.pinLength ?? 6;
  const withOk = person.pinLength === null;
  const [digits, setDigitsState] = useState('');
  // Keys can come faster than renders: the typed digits live in a ref too.
  const typed = useRef('');
  const setDigits = (d: string) => {
    typed.current = d;
    setDigitsState(d);
  };
  const busyRef = useRef(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const [lockedUntil, setLockedUntil] = useState(0);
  const now = useNow(250);
  const locked = lockedUntil > now;
  const ref = useRef<HTMLElement>(null);

  const send = async (pin: string) => {
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await signIn(person.id, pin);
    } catch (e) {
      const err = toAppError(e);
      setDigits('');
      busyRef.current = false;
      setBusy(false);
      if (err.code === 'too_many_attempts') {
        const ms = Number(err.details.retryAfterMs) || 60_000;
        setLockedUntil(Date.now() + ms);
      }
      setError(err);
    }
  };

  const press = (d: string) => {
    if (busyRef.current || lockedUntil > Date.now() || typed.current.length >= places) return;
    const next = typed.current + d;
    setDigits(next);
    if (!withOk && next.length === places) void send(next);
  };
  const back = () => setDigits(typed.current.slice(0, -1));
  const ok = () => {
    if (typed.current.length >= 4 && !busyRef.current && lockedUntil <= Date.now()) void send(typed.current);
  };

  useEffect(() => {
    ref.current?.focus();
  }, []);
  // Listening from the render that shows the pad: a plain effect waits for
  // the next frame, and digits typed right after choosing the person were lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (/^[0-9]$/.test(e.key)) press(e.key);
      else if (e.key === 'Backspace') back();
      else if (e.key === 'Enter' && withOk) ok();
      else if (e.key === 'Escape') onCancel();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const seconds = Math.max(1, Math.ceil((lockedUntil - now) / 1000));
  let message: string | null = null;
  if (locked) message = t('in.lock.lockedOut', { seconds });
  else if (error?.code === 'invalid_pin') message = t('in.lock.wrong');
  else if (error && error.code !== 'too_many_attempts') message = errorText(error);

  return (
    <section class="card stack" style={{ padding: 'var(--s5)', width: '360px', flex: 'none' }} aria-label={t('in.lock.pinFor', { name: person.name })} tabIndex={-1} ref={ref}>
      <h2 class="one-line" title={t('in.lock.pinFor', { name: person.name })}>{tn('in.lock.pinFor', { name: person.name })}</h2>
      <div style={{ minHeight: '56px' }}>
        {message && <Banner kind={locked ? 'warn' : 'error'}>{message}</Banner>}
        {busy && <Spinner label={t('in.lock.signingIn')} />}
      </div>
      <Keypad
        places={places}
        filled={digits.length}
        withOk={withOk}
        disabled={busy || locked}
        onDigit={press}
        onBack={back}
        onOk={ok}
        labels={{ pad: t('in.lock.pad'), entered: t('in.lock.entered', { n: digits.length, total: places }), back: t('in.lock.back'), ok: t('in.lock.ok') }}
      />
      <button class="btn btn-ghost" onClick={onCancel}>
        {t('in.lock.other')}
      </button>
    </section>
  );
}
