// The guests' requests (calls, bills, orders from table tablets) and the
// online pre-orders, each worked from its own inbox.
import { useState } from 'preact/hooks';
import { AppError, has, menuData, money, noteTickets, openOrdersData, registerMessages, t, time, useFloor, useNow, useOpenOrders, tn } from '../app';
import { Button, Name, SelectField, TextField, isolate } from '../ui';
import * as api from './api';
import { gated } from './gate';
import { age, failure, suggestions } from './messages';
import { desk } from './desk';
import { onlineData, useOnline, useRequests } from './state';
import { OnlineHealth } from '../app/online-health';
import { UnprintedTickets } from './reprint';
import type { OnlineOrder, ServiceRequest } from './types';
const { openOrder } = desk;

registerMessages({
  es: {
    'svc.req.covers': '{n} {n|comensal|comensales}',
    'svc.req.gone': '{name} ya no está en la carta: la solicitud sigue pendiente. Pide a la mesa otra cosa o descártala.',
    'svc.req.title': 'Solicitudes de las mesas', 'svc.req.kind.call': 'Llamar al camarero', 'svc.req.kind.bill': 'Cuenta',
    'svc.req.kind.order': 'Pedido desde la mesa', 'svc.req.accept': 'Aceptar', 'svc.req.dismiss': 'Descartar',
    'svc.req.acceptFor': 'Aceptar la solicitud de {table}', 'svc.req.dismissFor': 'Descartar la solicitud de {table}',
    'svc.req.accepted': 'Solicitud de {table} aceptada.', 'svc.req.dismissed': 'Solicitud descartada.',
    'svc.req.none': 'No hay solicitudes pendientes.', 'svc.req.reviewAndSend': 'El pedido de {table} espera: revísalo y envíalo.',
    'svc.req.sendTable': 'Enviar {table} a cocina', 'svc.req.raise': 'Crear una solicitud', 'svc.req.table': 'Mesa',
    'svc.req.raised': 'Solicitud creada para {table}.', 'svc.online.title': 'Pedidos en línea',
    'svc.online.off': 'Los pedidos en línea están desactivados.', 'svc.online.nonePending': 'No hay pedidos esperando.',
    'svc.online.lastDay': 'Último día', 'svc.online.order': 'Pedido en línea {number} de {name}', 'svc.online.placed': 'hecho a las {time}',
    'svc.online.pickup': 'recogida {time}', 'svc.online.ready': 'listo {time}', 'svc.online.status.pending': 'esperando',
    'svc.online.status.accepted': 'aceptado', 'svc.online.status.rejected': 'rechazado',
    'svc.online.status.cancelled': 'cancelado por el cliente', 'svc.online.rejectedFor': 'Rechazado: {reason}',
    'svc.online.readyIn': 'Listo', 'svc.online.asap': 'Cuanto antes', 'svc.online.atPickup': 'Para la recogida, {time}',
    'svc.online.priceChanged': 'La carta ha cambiado desde que el cliente pidió: pagó {online} y la caja cobra {register}. Acéptalo con los precios de la caja o recházalo.', 'svc.online.minutes': '{n} min', 'svc.online.accept': 'Aceptar',
    'svc.online.acceptNumber': 'Aceptar el pedido en línea {number}', 'svc.online.acceptAnyway': 'Aceptar con los precios de la caja',
    'svc.online.reject': 'Rechazar', 'svc.online.reason': 'Motivo que verá el cliente', 'svc.online.rejectNow': 'Rechazar el pedido',
    'svc.online.accepted': 'Pedido en línea {number} aceptado.', 'svc.online.rejected': 'Pedido en línea {number} rechazado.',
    'svc.online.notSent': 'Sin enviar a cocina',
    'svc.online.line.productId.unknown': 'La línea {n} ({name}) no está en la carta de la caja: recházalo o pide al encargado que la añada.',
    'svc.online.line.productId.unavailable': 'La línea {n} ({name}) está agotada: recházalo o habla con el cliente.',
    'svc.online.line.productId.station_closed': 'La línea {n} ({name}) es de un área de trabajo cerrada: recházalo o abre el área.',
    'svc.online.line.quantity.out_of_range': 'La línea {n} ({name}) pide una cantidad que la caja no admite (de 1 a 999).',
    'svc.online.line.sizeId.unknown': 'La línea {n} ({name}) pide un tamaño que la carta ya no tiene.',
    'svc.online.line.sizeId.required': 'La línea {n} ({name}) no dice qué tamaño: recházalo o habla con el cliente.',
  },
  en: {
    'svc.req.covers': '{n} {n|guest|guests}',
    'svc.req.gone': '{name} is no longer on the menu: the request stays pending. Ask the table for something else, or dismiss it.',
    'svc.req.title': 'Guest requests', 'svc.req.kind.call': 'Call waiter', 'svc.req.kind.bill': 'Bill',
    'svc.req.kind.order': 'Order from the table', 'svc.req.accept': 'Accept', 'svc.req.dismiss': 'Dismiss',
    'svc.req.acceptFor': 'Accept the request of {table}', 'svc.req.dismissFor': 'Dismiss the request of {table}',
    'svc.req.accepted': 'Request of {table} accepted.', 'svc.req.dismissed': 'Request dismissed.', 'svc.req.none': 'No pending requests.',
    'svc.req.reviewAndSend': 'The order of {table} is waiting: check it and send it.', 'svc.req.sendTable': 'Send {table} to kitchen',
    'svc.req.raise': 'Raise a request', 'svc.req.table': 'Table', 'svc.req.raised': 'Request raised for {table}.',
    'svc.online.title': 'Online orders', 'svc.online.off': 'Online ordering is off.', 'svc.online.nonePending': 'No pre-orders waiting.',
    'svc.online.lastDay': 'Last day', 'svc.online.order': 'Pre-order {number} of {name}', 'svc.online.placed': 'placed {time}',
    'svc.online.pickup': 'pickup {time}', 'svc.online.ready': 'ready {time}', 'svc.online.status.pending': 'waiting',
    'svc.online.status.accepted': 'accepted', 'svc.online.status.rejected': 'rejected', 'svc.online.status.cancelled': 'cancelled by the guest',
    'svc.online.rejectedFor': 'Rejected: {reason}', 'svc.online.readyIn': 'Ready', 'svc.online.asap': 'As soon as possible', 'svc.online.atPickup': 'For the pickup, {time}',
    'svc.online.priceChanged': 'The menu changed since the guest ordered: they paid {online} and the register charges {register}. Accept at the register’s prices, or reject.',
    'svc.online.minutes': '{n} min', 'svc.online.accept': 'Accept', 'svc.online.acceptNumber': 'Accept pre-order {number}',
    'svc.online.acceptAnyway': 'Accept at the register’s prices', 'svc.online.reject': 'Reject',
    'svc.online.reason': 'Reason the guest will see', 'svc.online.rejectNow': 'Reject pre-order',
    'svc.online.accepted': 'Pre-order {number} accepted.', 'svc.online.rejected': 'Pre-order {number} rejected.',
    'svc.online.notSent': 'Not sent to the kitchen',
    'svc.online.line.productId.unknown': 'Line {n} ({name}) is not on the register’s menu: reject it, or ask a manager to add it.',
    'svc.online.line.productId.unavailable': 'Line {n} ({name}) is sold out: reject it, or talk to the guest.',
    'svc.online.line.productId.station_closed': 'Line {n} ({name}) belongs to a closed work area: reject it, or open the area.',
    'svc.online.line.quantity.out_of_range': 'Line {n} ({name}) asks for a quantity the register does not take (1 to 999).',
    'svc.online.line.sizeId.unknown': 'Line {n} ({name}) asks for a size the menu no longer has.',
    'svc.online.line.sizeId.required': 'Line {n} ({name}) does not say which size: reject it, or talk to the guest.',
  },
});

export function RequestsView() {
  const now = useNow(30_000);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unsent, setUnsent] = useState<Record<string, string>>({});
  const requests = useRequests();
  const list = [...(requests.data ?? [])].filter((r) => r.status === 'pending').sort((a, b) => a.createdAt - b.createdAt);
  const run = async (fn: () => Promise<void>, r?: ServiceRequest) => {
    setError(null);
    setNote(null);
    try { await fn(); } catch (e) { setError((r && await goneDish(e, r)) ?? failure(e)); }
    requests.reload();
  };
  const accept = (r: ServiceRequest) => run(async () => {
    const res = await gated((t) => api.acceptRequest(r.id, t.confirmLowStock, t.opts));
    if (!res) return;
    if (res.order) noteTickets(res.order, res.printErrors);
    if (r.kind === 'order' && res.order && !res.request.sent) setUnsent({ ...unsent, [res.order.id]: r.tableName });
    setNote(t('svc.req.accepted', { table: r.tableName }));
  }, r);
  const send = (orderId: string) => run(async () => {
    const res = await gated((t) => api.sendOrder(orderId, t.confirmLowStock, t.opts));
    if (!res) return;
    const { [orderId]: _, ...rest } = unsent;
    setUnsent(rest);
    noteTickets(res.order, res.printErrors);
    // a ticket that did not print is said below, with the way to print it again
    setNote(t('svc.order.sent', { n: res.sentItemIds.length, number: res.order.number }));
  });
  return (
    <div class="sv-inbox">
      <section class="sv-inbox-main" aria-label={t('svc.req.title')}>
        <h2>{t('svc.req.title')}</h2>
        {note && <p class="sv-ok" role="status">{note}</p>}
        {error && <p class="sv-error" role="alert">{error}</p>}
        {/* a ticket the kitchen's printer did not print, sent from here or anywhere: printed again from here too */}
        <UnprintedTickets />
        {Object.entries(unsent).map(([orderId, table]) => (
          <div key={orderId} class="sv-card sv-row">
            <span class="sv-grow">{t('svc.req.reviewAndSend', { table })}</span>
            <Button onClick={() => openOrder(orderId)}>{t('svc.req.openOrder')}</Button>
            <Button variant="primary" onClick={() => send(orderId)}>{t('svc.req.sendTable', { table })}</Button>
          </div>
        ))}
        <ul class="sv-list sv-cards">
          {list.map((r) => (
            <li key={r.id} class={`sv-card sv-req-${r.kind}`} aria-label={requestName(r, list)}>
              <div class="sv-row">
                <strong class="sv-grow"><Name text={r.tableName} /> · {t(`svc.req.kind.${r.kind}` as any)}{r.covers ? ` · ${t('svc.req.covers', { n: r.covers })}` : ''}</strong>
                <span class="sv-table-sub">{age(now - r.createdAt)}</span>
              </div>
              {r.items.length > 0 && (
                <ul class="sv-line-mods">
                  {r.items.map((i, n) => <li key={n}>{i.quantity} × <Name text={i.name} />{i.modifiers.length ? <> (<Name text={i.modifiers.join(', ')} />)</> : ''}{i.notes ? <> “<Name text={i.notes} lines />”</> : ''}</li>)}
                </ul>
              )}
              {r.note && <p>“<Name text={r.note} lines />”</p>}
              <div class="sv-row">
                <Button onClick={() => run(async () => { await api.dismissRequest(r.id); setNote(t('svc.req.dismissed')); })}
                  aria-label={t('svc.req.dismissFor', { table: r.tableName })}>{t('svc.req.dismiss')}</Button>
                <Button variant="primary" onClick={() => accept(r)} aria-label={t('svc.req.acceptFor', { table: r.tableName })}>{t('svc.req.accept')}</Button>
              </div>
            </li>
          ))}
          {list.length === 0 && <li class="sv-empty">{t('svc.req.none')}</li>}
        </ul>
      </section>
      <RaiseRequest run={run} done={(t) => setNote(t)} />
    </div>
  );
}

function RaiseRequest({ run, done }: { run: (fn: () => Promise<void>) => Promise<void>; done: (t: string) => void }) {
  const floor = useFloor().data;
  const tables = floor?.tables ?? [];
  const rooms = new Map((floor?.areas ?? []).map((a) => [a.id, a.name]));
  const [tableId, setTableId] = useState('');
  // by room and name, each a run of its own: two rooms may both have a table 4
  const named = (x: (typeof tables)[number]) => (rooms.has(x.areaId) ? `${isolate(rooms.get(x.areaId))}: ${isolate(x.name)}` : isolate(x.name));
  const raise = (kind: 'call' | 'bill') => run(async () => {
    await api.createRequest(tableId, kind);
    const tb = tables.find((x) => x.id === tableId);
    done(t('svc.req.raised', { table: tb ? isolate(tb.name) : '' }));
  });
  return (
    <aside class="sv-side" aria-label={t('svc.req.raise')}>
      <h2>{t('svc.req.raise')}</h2>
      <SelectField label={t('svc.req.table')} value={tableId} onValue={setTableId}
        options={[{ value: '', label: '—' }, ...tables.map((x) => ({ value: x.id, label: named(x) }))]} />
      <Button disabled={!tableId} onClick={() => raise('call')}>{t('svc.req.kind.call')}</Button>
      <Button disabled={!tableId} onClick={() => raise('bill')}>{t('svc.req.kind.bill')}</Button>
    </aside>
  );
}

// ------------------------------------------------------------ pre-orders

export function OnlineView() {
  const o = useOnline().data;
  const [note, setNote] = useState<string | null>(null);
  if (!o) return <p class="sv-empty">{t('app.loading')}</p>;
  if (!o.enabled) return <p class="sv-empty">{t('svc.online.off')}</p>;
  const pending = o.orders.filter((x) => x.status === 'pending');
  const rest = o.orders.filter((x) => x.status !== 'pending');
  return (
    <section class="sv-inbox-main" aria-label={t('svc.online.title')}>
      <h2>{t('svc.online.title')}</h2>
      {o.service && <OnlineHealth h={o.service} />}
      {note && <p class="sv-ok" role="status">{note}</p>}
      <ul class="sv-list sv-cards">
        {pending.map((x) => <PreOrder key={x.id} x={x} done={setNote} />)}
        {pending.length === 0 && <li class="sv-empty">{t('svc.online.nonePending')}</li>}
      </ul>
      {rest.length > 0 && <h3>{t('svc.online.lastDay')}</h3>}
      <ul class="sv-list sv-cards">
        {rest.map((x) => <PreOrder key={x.id} x={x} done={setNote} />)}
      </ul>
    </section>
  );
}

/** When the pre-order is to be ready: at the guest's pickup, in so many minutes, or as soon as possible. */
type Ready = 'pickup' | number | null;

/** The menu changed since the guest paid: both totals, so staff know what they accept. */
function priceChanged(e: AppError): string {
  const online = e.details?.onlineCents;
  const register = e.details?.registerCents;
  if (typeof online !== 'number' || typeof register !== 'number') return failure(e);
  return t('svc.online.priceChanged', { online: money(online), register: money(register) });
}

/** A line of the guest's order that the register cannot take, in words: which dish, and why. */
function lineFailure(x: OnlineOrder, e: unknown): string | null {
  if (!(e instanceof AppError) || e.code !== 'validation_failed') return null;
  const words = e.fields.map((f) => {
    const m = /^lines\.(\d+)\.(\w+)$/.exec(f.field);
    if (!m) return null;
    const i = Number(m[1]);
    const key = `svc.online.line.${m[2]}.${f.code}`;
    if (!has(key)) return null;
    return t(key, { n: i + 1, name: x.lines[i]?.name ?? x.lines[i]?.productId ?? '' });
  });
  return words.every((w) => w) && words.length ? words.join(' ') : null;
}

function PreOrder({ x, done }: { x: OnlineOrder; done: (t: string) => void }) {
  // a pickup time given: ready for it (the kitchen starts in time); else as soon as possible
  const [minutes, setMinutes] = useState<Ready>(x.pickupAt ? 'pickup' : null);
  const [rejecting, setRejecting] = useState(false);
  const [reason, setReason] = useState('');
  const [changed, setChanged] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const open = useOpenOrders().data ?? [];
  const summary = x.orderId ? open.find((s) => s.id === x.orderId) : undefined;
  const run = async (fn: () => Promise<void>) => {
    setError(null);
    try { await fn(); } catch (e) {
      if (e instanceof AppError && e.code === 'online_order_price_changed') setChanged(priceChanged(e));
      else setError(lineFailure(x, e) ?? failure(e));
    }
    await Promise.all([onlineData.refresh(), openOrdersData.refresh()]).catch(() => undefined);
  };
  const accept = (force: boolean) => run(async () => {
    const readyAt = minutes === 'pickup' ? x.pickupAt : typeof minutes === 'number' ? Date.now() + minutes * 60_000 : null;
    const body = { ...(readyAt ? { readyAt } : {}), ...(force ? { force: true } : {}) };
    await api.acceptOnline(x.id, body);
    setChanged(null);
    done(t('svc.online.accepted', { number: x.number }));
  });
  const name = x.customer.name ?? '';
  return (
    <li class="sv-card" aria-label={t('svc.online.order', { number: x.number, name })}>
      <div class="sv-row">
        <strong class="sv-grow">#{x.number} · <Name text={name} />{x.customer.phone ? <> · <Name text={x.customer.phone} /></> : ''}</strong>
        <span>{money(x.totalCents)}</span>
      </div>
      <p class="sv-table-sub">
        {t('svc.online.placed', { time: time(x.placedAt) })}
        {x.pickupAt ? ` · ${t('svc.online.pickup', { time: time(x.pickupAt) })}` : ''}
        {x.readyAt ? ` · ${t('svc.online.ready', { time: time(x.readyAt) })}` : ''}
        {' · '}{t(`svc.online.status.${x.status}` as any)}
      </p>
      <ul class="sv-line-mods">{x.lines.map((l, n) => <li key={n}>{l.quantity} × <Name text={l.name} />{l.notes ? <> “<Name text={l.notes} lines />”</> : ''}</li>)}</ul>
      {x.notes && <p>“<Name text={x.notes} lines />”</p>}
      {x.rejectReason && <p>{tn('svc.online.rejectedFor', { reason: x.rejectReason })}</p>}
      {error && <p class="sv-error" role="alert">{error}</p>}
      {x.status === 'pending' && !rejecting && (
        <>
          <div class="sv-row sv-wrap" role="radiogroup" aria-label={t('svc.online.readyIn')}>
            <span>{t('svc.online.readyIn')}</span>
            {[x.pickupAt ? 'pickup' as const : null, 15, 30, 45, 60].map((m) => (
              <Button key={String(m)} role="radio" aria-checked={minutes === m} class={`sv-choice ${minutes === m ? 'sv-on' : ''}`} onClick={() => setMinutes(m)}>
                {m === 'pickup' ? t('svc.online.atPickup', { time: time(x.pickupAt!) }) : m ? t('svc.online.minutes', { n: m }) : t('svc.online.asap')}
              </Button>
            ))}
          </div>
          {changed && <p class="sv-error" role="alert">{changed}</p>}
          <div class="sv-row">
            <Button onClick={() => setRejecting(true)}>{t('svc.online.reject')}</Button>
            {changed
              ? <Button variant="primary" onClick={() => accept(true)}>{t('svc.online.acceptAnyway')}</Button>
              : <Button variant="primary" onClick={() => accept(false)} aria-label={t('svc.online.acceptNumber', { number: x.number })}>{t('svc.online.accept')}</Button>}
          </div>
        </>
      )}
      {x.status === 'pending' && rejecting && (
        <div class="sv-form">
          <TextField label={t('svc.online.reason')} value={reason} maxLength={200} onValue={setReason} />
          <div class="sv-row sv-wrap">{suggestions('reject').map((s) => <Button class="sv-chip" key={s} onClick={() => setReason(s)}>{s}</Button>)}</div>
          <div class="sv-row">
            <Button onClick={() => setRejecting(false)}>{t('svc.common.back')}</Button>
            <Button variant="danger" disabled={!reason.trim()} onClick={() => run(async () => {
              await api.rejectOnline(x.id, reason.trim());
              done(t('svc.online.rejected', { number: x.number }));
            })}>{t('svc.online.rejectNow')}</Button>
          </div>
        </div>
      )}
      {x.orderId && summary && (
        <div class="sv-row">
          <span class="sv-grow">{summary.kitchenStatus ? t(`svc.kitchen.${summary.kitchenStatus}` as any) : t('svc.online.notSent')}</span>
          {!summary.kitchenStatus && (
            <Button variant="primary" onClick={() => run(async () => {
              const r = await gated((t) => api.sendOrder(x.orderId!, t.confirmLowStock, t.opts));
              if (!r) return;
              noteTickets(r.order, r.printErrors);
              done(t('svc.order.sent', { n: r.sentItemIds.length, number: r.order.number }));
            })}>{t('svc.order.send')}</Button>
          )}
          <Button onClick={() => openOrder(x.orderId!)}>{t('svc.req.openOrder')}</Button>
        </div>
      )}
    </li>
  );
}

/** A request's name, told apart from the table's other requests of its kind by its place among them. */
function requestName(r: ServiceRequest, all: ServiceRequest[]): string {
  const same = all.filter((x) => x.tableId === r.tableId && x.kind === r.kind);
  const base = `${t(`svc.req.kind.${r.kind}` as any)}, ${r.tableName}`;
  return same.length > 1 ? `${base} (${same.indexOf(r) + 1})` : base;
}

/** The lines of the request whose dish left the menu since, by their names. */
async function goneDish(e: unknown, r: ServiceRequest): Promise<string | null> {
  if (!(e instanceof AppError) || e.code !== 'validation_failed') return null;
  const bad = e.fields.filter((f) => /^lines\.\d+\.productId$/.test(f.field));
  if (bad.length === 0) return null;
  // the hub numbers the lines of the order they join, not of the request: the menu tells which dish went
  const menu = await menuData.refresh().catch(() => undefined);
  const onMenu = new Set((menu?.products ?? []).map((p) => p.id));
  let names = menu ? r.items.filter((i) => !onMenu.has(i.productId)).map((i) => i.name) : [];
  if (names.length === 0) names = bad.map((f) => r.items[Number(f.field.split('.')[1])]?.name).filter((x): x is string => !!x);
  return names.length ? t('svc.req.gone', { name: [...new Set(names)].join(', ') }) : null;
}
