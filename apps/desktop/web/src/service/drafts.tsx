// Orders typed and not sent, when the window is about to close: the page
// asks to stay (the browser's or the shell's own question), and then says
// which orders wait, to send each, open it, discard it or keep them all.
import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import * as api from './api';
import { orderInput, type Draft } from './cart';
import { gated } from './gate';
import { openOrder, startOrder, tableTitle } from './order';
import { floor, kept, refreshFloor } from './state';
import { errText, tr } from './text';

const asked = signal(false);

window.addEventListener('beforeunload', (e) => {
  if (kept.all().length === 0) return;
  asked.value = true;
  e.preventDefault();
  e.returnValue = '';
});

/** Sends a kept draft as it is: saved to the hub first, then to the kitchen. */
async function sendDraft(d: Draft): Promise<boolean> {
  const saved = d.orderId
    ? await gated((t) => api.updateOrder(d.orderId!, orderInput(d), t.opts))
    : await gated((t) => api.createOrder(orderInput(d), t.opts));
  if (!saved) return false;
  const sent = await gated((t) => api.sendOrder(saved.id, t.confirmLowStock, t.opts));
  return sent !== null;
}

function draftName(d: Draft): string {
  const table = d.tableId ? floor.value?.tables.find((t) => t.id === d.tableId)?.name : null;
  const where = table ? tableTitle(table) : tr(`type.${d.type}` as any);
  const n = d.entries.filter((e) => !e.fixed).reduce((a, e) => a + e.quantity, 0);
  return `${where} · ${tr("drafts.lines", { n })}`;
}

export function DraftsOnClose() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const list = kept.all();
  if (!asked.value || list.length === 0) return null;
  const run = async (fn: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try { await fn(); } catch (e) { setError(errText(e)); } finally { setBusy(false); }
  };
  const close = () => { asked.value = false; };
  return (
    <div class="sv-veil" onKeyDown={(e) => { if (e.key === 'Escape') close(); }}>
      <section class="sv-sheet" role="dialog" aria-modal="true" aria-labelledby="sv-drafts-title">
        <h2 id="sv-drafts-title">{tr('drafts.title')}</h2>
        <p>{tr('drafts.body')}</p>
        <ul class="sv-list">
          {list.map(([key, d]) => (
            <li key={key} class="sv-row sv-wrap">
              <span class="sv-grow">{draftName(d)}</span>
              <button class="sv-btn sv-primary" disabled={busy} onClick={() => run(async () => {
                if (await sendDraft(d)) { kept.delete(key); refreshFloor(); }
              })}>{tr('order.send')}</button>
              <button class="sv-btn" disabled={busy} onClick={() => {
                close();
                if (d.orderId) openOrder(d.orderId);
                else startOrder(d.type === 'dine_in' ? 'dine_in' : 'takeout', floor.value?.tables.find((t) => t.id === d.tableId) ?? null);
              }}>{tr('req.openOrder')}</button>
              <button class="sv-btn sv-danger" disabled={busy} onClick={() => kept.delete(key)}>{tr('drafts.discard')}</button>
            </li>
          ))}
        </ul>
        {error && <p class="sv-error" role="alert">{error}</p>}
        <div class="sv-row">
          <button class="sv-btn" autoFocus onClick={close}>{tr('drafts.keep')}</button>
        </div>
      </section>
    </div>
  );
}
