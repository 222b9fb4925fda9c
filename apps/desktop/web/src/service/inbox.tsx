// The guests' requests (calls, bills, orders from table tablets) and the
// online pre-orders, each worked from its own inbox.
import { useEffect, useMemo, useState } from 'preact/hooks';
import * as api from './api';
import { ApiFailure, clock, money } from './frame';
import { gated } from './gate';
import { Intent } from './keys';
import { openOrder } from './order';
import { floor, online, openOrders, refreshFloor, refreshOnline, refreshRequests, requests } from './state';
import { age, errText, suggestions, tr, useNow } from './text';
import type { OnlineOrder, ServiceRequest } from './types';

export function RequestsView() {
  const now = useNow(30_000);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unsent, setUnsent] = useState<Record<string, string>>({});
  useEffect(() => { refreshRequests(); refreshFloor(); }, []);
  const list = [...requests.value].filter((r) => r.status === 'pending').sort((a, b) => a.createdAt - b.createdAt);
  const run = async (fn: () => Promise<void>, r?: ServiceRequest) => {
    setError(null);
    setNote(null);
    try { await fn(); } catch (e) { setError((r && goneDish(e, r)) ?? errText(e)); }
    refreshRequests();
  };
  const accept = (r: ServiceRequest) => run(async () => {
    const res = await gated((t) => api.acceptRequest(r.id, t.confirmLowStock, t.opts));
    if (!res) return;
    if (r.kind === 'order' && res.order && !res.request.sent) setUnsent({ ...unsent, [res.order.id]: r.tableName });
    setNote(tr('req.accepted', { table: r.tableName }));
  }, r);
  const send = (orderId: string) => run(async () => {
    const res = await gated((t) => api.sendOrder(orderId, t.confirmLowStock, t.opts));
    if (!res) return;
    const { [orderId]: _, ...rest } = unsent;
    setUnsent(rest);
    setNote(tr('order.sent', { n: res.sentItemIds.length, number: res.order.number }) +
      (res.printErrors.length ? ` ${res.printErrors.map((p) => tr('print.failed', { printer: p.printerName, message: p.message })).join(' ')}` : ''));
  });
  return (
    <div class="sv-inbox">
      <section class="sv-inbox-main" aria-label={tr('req.title')}>
        <h2>{tr('req.title')}</h2>
        {note && <p class="sv-ok" role="status">{note}</p>}
        {error && <p class="sv-error" role="alert">{error}</p>}
        {Object.entries(unsent).map(([orderId, table]) => (
          <div key={orderId} class="sv-card sv-row">
            <span class="sv-grow">{tr('req.reviewAndSend', { table })}</span>
            <button class="sv-btn" onClick={() => openOrder(orderId)}>{tr('req.openOrder')}</button>
            <button class="sv-btn sv-primary" onClick={() => send(orderId)}>{tr('req.sendTable', { table })}</button>
          </div>
        ))}
        <ul class="sv-list sv-cards">
          {list.map((r) => (
            <li key={r.id} class={`sv-card sv-req-${r.kind}`} aria-label={`${tr(`req.kind.${r.kind}` as any)}, ${r.tableName}`}>
              <div class="sv-row">
                <strong class="sv-grow">{r.tableName} · {tr(`req.kind.${r.kind}` as any)}{r.covers ? ` · ${tr('req.covers', { n: r.covers })}` : ''}</strong>
                <span class="sv-table-sub">{age(now - r.createdAt)}</span>
              </div>
              {r.items.length > 0 && (
                <ul class="sv-line-mods">
                  {r.items.map((i, n) => <li key={n}>{i.quantity} × {i.name}{i.modifiers.length ? ` (${i.modifiers.join(', ')})` : ''}{i.notes ? ` “${i.notes}”` : ''}</li>)}
                </ul>
              )}
              {r.note && <p>“{r.note}”</p>}
              <div class="sv-row">
                <button class="sv-btn" onClick={() => run(async () => { await api.dismissRequest(r.id); setNote(tr('req.dismissed')); })}
                  aria-label={tr('req.dismissFor', { table: r.tableName })}>{tr('req.dismiss')}</button>
                <button class="sv-btn sv-primary" onClick={() => accept(r)} aria-label={tr('req.acceptFor', { table: r.tableName })}>{tr('req.accept')}</button>
              </div>
            </li>
          ))}
          {list.length === 0 && <li class="sv-empty">{tr('req.none')}</li>}
        </ul>
      </section>
      <RaiseRequest run={run} done={(t) => setNote(t)} />
    </div>
  );
}

function RaiseRequest({ run, done }: { run: (fn: () => Promise<void>) => Promise<void>; done: (t: string) => void }) {
  const tables = floor.value?.tables ?? [];
  const [tableId, setTableId] = useState('');
  const intent = useMemo(() => new Intent(), []);
  const raise = (kind: 'call' | 'bill') => run(async () => {
    await intent.run((key) => api.createRequest(tableId, kind, { key }));
    done(tr('req.raised', { table: tables.find((t) => t.id === tableId)?.name ?? '' }));
  });
  return (
    <aside class="sv-side" aria-label={tr('req.raise')}>
      <h2>{tr('req.raise')}</h2>
      <label class="sv-field">
        {tr('req.table')}
        <select value={tableId} onChange={(e) => setTableId((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">—</option>
          {tables.map((t) => <option key={t.id} value={t.id}>{t.name}</option>)}
        </select>
      </label>
      <button class="sv-btn" disabled={!tableId} onClick={() => raise('call')}>{tr('req.kind.call')}</button>
      <button class="sv-btn" disabled={!tableId} onClick={() => raise('bill')}>{tr('req.kind.bill')}</button>
    </aside>
  );
}

// ------------------------------------------------------------ pre-orders

export function OnlineView() {
  useEffect(() => { refreshOnline(); refreshFloor(); }, []);
  const o = online.value;
  const [note, setNote] = useState<string | null>(null);
  if (!o.enabled) return <p class="sv-empty">{tr('online.off')}</p>;
  const pending = o.orders.filter((x) => x.status === 'pending');
  const rest = o.orders.filter((x) => x.status !== 'pending');
  return (
    <section class="sv-inbox-main" aria-label={tr('online.title')}>
      <h2>{tr('online.title')}</h2>
      {note && <p class="sv-ok" role="status">{note}</p>}
      <ul class="sv-list sv-cards">
        {pending.map((x) => <PreOrder key={x.id} x={x} done={setNote} />)}
        {pending.length === 0 && <li class="sv-empty">{tr('online.nonePending')}</li>}
      </ul>
      {rest.length > 0 && <h3>{tr('online.lastDay')}</h3>}
      <ul class="sv-list sv-cards">
        {rest.map((x) => <PreOrder key={x.id} x={x} done={setNote} />)}
      </ul>
    </section>
  );
}

function PreOrder({ x, done }: { x: OnlineOrder; done: (t: string) => void }) {
  const [minutes, setMinutes] = useState<number | null>(null);
  const [rejecting, setRejecting] = useState(false);
  const [reason, setReason] = useState('');
  const [changed, setChanged] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const intent = useMemo(() => new Intent(), []);
  const summary = x.orderId ? openOrders.value.find((s) => s.id === x.orderId) : undefined;
  const run = async (fn: () => Promise<void>) => {
    setError(null);
    try { await fn(); } catch (e) {
      if (e instanceof ApiFailure && e.code === 'online_order_price_changed') setChanged(errText(e));
      else setError(errText(e));
    }
    await Promise.all([refreshOnline(), refreshFloor()]);
  };
  const accept = (force: boolean) => run(async () => {
    const body = { ...(minutes ? { readyAt: Date.now() + minutes * 60_000 } : {}), ...(force ? { force: true } : {}) };
    await intent.run((key) => api.acceptOnline(x.id, body, { key }));
    setChanged(null);
    done(tr('online.accepted', { number: x.number }));
  });
  const name = x.customer.name ?? '';
  return (
    <li class="sv-card" aria-label={tr('online.order', { number: x.number, name })}>
      <div class="sv-row">
        <strong class="sv-grow">#{x.number} · {name}{x.customer.phone ? ` · ${x.customer.phone}` : ''}</strong>
        <span>{money(x.totalCents)}</span>
      </div>
      <p class="sv-table-sub">
        {tr('online.placed', { time: clock(x.placedAt) })}
        {x.pickupAt ? ` · ${tr('online.pickup', { time: clock(x.pickupAt) })}` : ''}
        {x.readyAt ? ` · ${tr('online.ready', { time: clock(x.readyAt) })}` : ''}
        {' · '}{tr(`online.status.${x.status}` as any)}
      </p>
      <ul class="sv-line-mods">{x.lines.map((l, n) => <li key={n}>{l.quantity} × {l.name ?? ''}{l.notes ? ` “${l.notes}”` : ''}</li>)}</ul>
      {x.notes && <p>“{x.notes}”</p>}
      {x.rejectReason && <p>{tr('online.rejectedFor', { reason: x.rejectReason })}</p>}
      {error && <p class="sv-error" role="alert">{error}</p>}
      {x.status === 'pending' && !rejecting && (
        <>
          <div class="sv-row sv-wrap" role="radiogroup" aria-label={tr('online.readyIn')}>
            <span>{tr('online.readyIn')}</span>
            {[null, 15, 30, 45, 60].map((m) => (
              <button key={String(m)} role="radio" aria-checked={minutes === m} class={`sv-choice ${minutes === m ? 'sv-on' : ''}`} onClick={() => setMinutes(m)}>
                {m ? tr('online.minutes', { n: m }) : tr('online.asap')}
              </button>
            ))}
          </div>
          {changed && <p class="sv-error" role="alert">{changed}</p>}
          <div class="sv-row">
            <button class="sv-btn" onClick={() => setRejecting(true)}>{tr('online.reject')}</button>
            {changed
              ? <button class="sv-btn sv-primary" onClick={() => accept(true)}>{tr('online.acceptAnyway')}</button>
              : <button class="sv-btn sv-primary" onClick={() => accept(false)} aria-label={tr('online.acceptNumber', { number: x.number })}>{tr('online.accept')}</button>}
          </div>
        </>
      )}
      {x.status === 'pending' && rejecting && (
        <div class="sv-form">
          <label class="sv-field">{tr('online.reason')}<input value={reason} maxLength={200} onInput={(e) => setReason((e.currentTarget as HTMLInputElement).value)} /></label>
          <div class="sv-row sv-wrap">{suggestions('reject').map((s) => <button key={s} class="sv-chip sv-btn" onClick={() => setReason(s)}>{s}</button>)}</div>
          <div class="sv-row">
            <button class="sv-btn" onClick={() => setRejecting(false)}>{tr('common.back')}</button>
            <button class="sv-btn sv-danger" disabled={!reason.trim()} onClick={() => run(async () => {
              await intent.run((key) => api.rejectOnline(x.id, reason.trim(), { key }));
              done(tr('online.rejected', { number: x.number }));
            })}>{tr('online.rejectNow')}</button>
          </div>
        </div>
      )}
      {x.orderId && summary && (
        <div class="sv-row">
          <span class="sv-grow">{summary.kitchenStatus ? tr(`kitchen.${summary.kitchenStatus}` as any) : tr('online.notSent')}</span>
          {!summary.kitchenStatus && (
            <button class="sv-btn sv-primary" onClick={() => run(async () => {
              const r = await gated((t) => api.sendOrder(x.orderId!, t.confirmLowStock, t.opts));
              if (r) done(tr('order.sent', { n: r.sentItemIds.length, number: r.order.number }));
            })}>{tr('order.send')}</button>
          )}
          <button class="sv-btn" onClick={() => openOrder(x.orderId!)}>{tr('req.openOrder')}</button>
        </div>
      )}
    </li>
  );
}

/** A line of the request whose dish left the menu since, by its name. */
function goneDish(e: unknown, r: ServiceRequest): string | null {
  if (!(e instanceof ApiFailure) || e.code !== 'validation_failed') return null;
  const names = e.fields
    .map((f) => /^lines\.(\d+)\.productId$/.exec(f.field))
    .filter((m): m is RegExpExecArray => m !== null)
    .map((m) => r.items[Number(m[1])]?.name ?? r.lines[Number(m[1])]?.productId)
    .filter(Boolean);
  return names.length ? tr('req.gone', { name: names.join(', ') }) : null;
}
