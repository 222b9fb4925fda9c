// Orders typed and not sent, when the window is about to close: in a browser
// the page asks to stay (the browser's own question); in the application the
// shell asks the page first and closes only on its answer. Then the page says
// which orders wait, to send each, open it, discard it, or keep them all.
import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import { floorData, inShell, invoke, logError, registerMessages, t } from '../app';
import { Button, Dialog, Name } from '../ui';
import type { Draft } from './cart';
import { failure, tableTitle } from './messages';
import { desk, sendKept } from './desk';
import { kept } from './state';

registerMessages({
  es: {
    'svc.drafts.title': 'Pedidos sin enviar',
    'svc.drafts.body': 'Estos pedidos tienen líneas que cocina no ha recibido. Se guardan, aunque se cierre la ventana, hasta que se envíen o se descarten.',
    'svc.drafts.discard': 'Descartar', 'svc.drafts.stay': 'Seguir aquí', 'svc.drafts.keep': 'Guardarlos para luego',
  },
  en: {
    'svc.drafts.title': 'Orders not sent',
    'svc.drafts.body': 'These orders have lines the kitchen has not had. They are kept, also if the window closes, until they are sent or discarded.',
    'svc.drafts.discard': 'Discard', 'svc.drafts.stay': 'Stay here', 'svc.drafts.keep': 'Keep them for later',
  },
});

/** The question is open; `closing` when the shell holds the window's close for the answer. */
const asked = signal<{ closing: boolean } | null>(null);

window.addEventListener('beforeunload', (e) => {
  if (kept.all().length === 0) return;
  asked.value = { closing: false };
  e.preventDefault();
  e.returnValue = '';
});

/** Tells the shell the window may close now. */
function letClose() {
  asked.value = null;
  if (inShell()) invoke('window:close-confirmed').catch((e) => logError('window:close-confirmed', e));
}

// The shell asks before it closes a window: with nothing waiting the event
// stays uncancelled and the window closes at once; otherwise the page holds
// the close until the person answers.
window.addEventListener('tavlo:close-requested', (e) => {
  if (kept.all().length === 0) return;
  e.preventDefault();
  asked.value = { closing: true };
});

function DraftName({ d }: { d: Draft }) {
  const table = d.tableId ? floorData.peek()?.tables.find((x) => x.id === d.tableId)?.name : null;
  const n = d.entries.filter((e) => !e.fixed).reduce((a, e) => a + e.quantity, 0);
  return <>{table ? <Name text={tableTitle(table)} /> : t(`svc.type.${d.type}`)} · {t('svc.drafts.lines', { n })}</>;
}

export function DraftsOnClose() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const list = kept.all();
  const q = asked.value;
  if (!q || list.length === 0) return null;
  // the last one sent or discarded: nothing holds the window any more
  const after = () => { if (kept.all().length === 0 && q.closing) letClose(); };
  const run = async (fn: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try { await fn(); } catch (e) { setError(failure(e)); } finally { setBusy(false); }
  };
  const stay = () => { asked.value = null; };
  return (
    <Dialog title={t('svc.drafts.title')} onClose={stay}>
      <p>{t('svc.drafts.body')}</p>
      <ul class="sv-list">
        {list.map(([key, d]) => (
          <li key={key}>
            <strong><DraftName d={d} /></strong>
            <div class="row">
              <Button variant="primary" disabled={busy} onClick={() => run(async () => {
                if (await sendKept(d)) { kept.delete(key); floorData.refresh().catch(() => undefined); after(); }
              })}>{t('svc.order.send')}</Button>
              <Button disabled={busy} onClick={() => {
                stay();
                if (d.orderId) desk.openOrder(d.orderId);
                else desk.startOrder(d.type === 'dine_in' ? 'dine_in' : 'takeout', floorData.peek()?.tables.find((x) => x.id === d.tableId) ?? null);
              }}>{t('svc.req.openOrder')}</Button>
              <Button variant="danger" disabled={busy} onClick={() => { kept.delete(key); after(); }}>{t('svc.drafts.discard')}</Button>
            </div>
          </li>
        ))}
      </ul>
      {error && <p class="sv-error" role="alert">{error}</p>}
      <div class="row">
        <Button onClick={stay}>{t('svc.drafts.stay')}</Button>
        <Button variant="primary" onClick={() => (q.closing ? letClose() : stay())}>{t('svc.drafts.keep')}</Button>
      </div>
    </Dialog>
  );
}
