// What a service screen says of the hub's data it shows while it has no
// current copy: "Loading…" only while a read runs; after a failed read, why
// it is not there (or that what is drawn may be old), and it reads again by
// itself until it has it.
import { useEffect } from 'preact/hooks';
import { errorText, registerMessages, t, type Loaded } from '../app';
import { Button } from '../ui';

registerMessages({
  es: {
    'svc.load.none': 'No se puede mostrar {what}: {reason}', 'svc.load.old': '{what} puede no estar al día: {reason}',
    'svc.load.again': 'Se vuelve a pedir sola cada pocos segundos.',
    'svc.load.floor': 'la sala', 'svc.load.floorOld': 'La sala', 'svc.load.menu': 'la carta', 'svc.load.menuOld': 'La carta',
  },
  en: {
    'svc.load.none': "Can't show {what}: {reason}", 'svc.load.old': '{what} may be out of date: {reason}',
    'svc.load.again': 'It is asked for again every few seconds.',
    'svc.load.floor': 'the floor', 'svc.load.floorOld': 'The floor', 'svc.load.menu': 'the menu', 'svc.load.menuOld': 'The menu',
  },
});

/** A failed read is asked again this often while the screen shows it. */
export const RETRY_MS = 5_000;

/**
 * The note above (or instead of) a shared copy: null while the copy is there
 * and current. `what` names the data ('floor', 'menu').
 */
export function LoadNote<T>({ of, what }: { of: Loaded<T>; what: 'floor' | 'menu' }) {
  const failed = of.error !== null;
  useEffect(() => {
    if (!failed) return;
    const timer = setInterval(of.reload, RETRY_MS);
    return () => clearInterval(timer);
  }, [failed]);
  if (!of.error) return of.data === undefined ? <p class="sv-empty" role="status">{t('app.loading')}</p> : null;
  const reason = errorText(of.error);
  return (
    <div class="sv-error sv-load-note" role="alert">
      <p>
        {of.data === undefined ? t('svc.load.none', { what: t(`svc.load.${what}`), reason }) : t('svc.load.old', { what: t(`svc.load.${what}Old`), reason })}
        {' '}{t('svc.load.again')}
      </p>
      <Button disabled={of.loading} onClick={of.reload}>{t('app.retry')}</Button>
    </div>
  );
}
