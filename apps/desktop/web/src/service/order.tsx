// Taking an order: the menu on the left, the cart with the hub's totals on
// the right. What is typed lives in the draft until the hub has it; leaving
// the screen keeps the draft, so nothing typed is lost.
import { signal } from '@preact/signals';
import { Component, type ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { AppError, can, floorData, menuData, money, openOrdersData, navigate, onEvent, onReconnect, onResync, registerMessages, t, time, useFloor, useMenu } from '../app';
import { Button, Name, toast, ToastDock } from '../ui';
import * as api from './api';
import { addEntry, cartLine, draftOf, entryFor, newDraft, orderInput, quickAdd, type Draft, type Entry } from './cart';
import { gated } from './gate';
import { LineEditor } from './line';
import { failure } from './messages';
import { MenuGrid } from './menu';
import { MorePanel } from './more';
import { PayPanel } from './pay';
import { draft, kept, keptKey, liveQuote, order, quoteError, unsentLines } from './state';
import type { CartLine, Order, PrintFailure, Product, Quote, Table } from './types';

registerMessages({
  es: {
    'svc.order.moreBelow': '{n} {n|línea más|líneas más} abajo: desplaza la lista', 'svc.order.tipOf': 'propina {amount}',
    'svc.order.tips': 'Propinas (aparte de la cuenta)', 'svc.order.noMenu': 'La carta aún no tiene platos.',
    'svc.order.makeMenu': 'Crear platos en Gestión', 'svc.order.askMenu': 'Pide al dueño o a un encargado que añada platos en Gestión.',
    'svc.status.open': 'abierto', 'svc.status.paid': 'pagado', 'svc.status.voided': 'anulado', 'svc.status.merged': 'unido',
    'svc.line.paid': 'Pagada', 'svc.order.table': 'Mesa {table}', 'svc.order.covers': '{n} {n|comensal|comensales}',
    'svc.order.guests': 'Comensales', 'svc.order.howMany': '¿Cuántos comensales?', 'svc.order.cart': 'Pedido',
    'svc.order.backToFloor': 'Volver a la sala', 'svc.order.lines': 'Líneas',
    'svc.order.empty': 'Toca los platos de la izquierda para añadirlos.', 'svc.order.totals': 'Totales', 'svc.order.included': 'incluido',
    'svc.order.total': 'Total', 'svc.order.discount': 'Descuento', 'svc.order.paid': 'Pagado', 'svc.order.balance': 'Falta por pagar',
    'svc.order.unsaved': 'Líneas nuevas, sin enviar', 'svc.order.pay': 'Cobrar', 'svc.order.save': 'Guardar',
    'svc.order.bill': 'Imprimir cuenta', 'svc.order.more': 'Más', 'svc.order.saved': 'Pedido #{number} guardado.',
    'svc.order.billPrinted': 'Se está imprimiendo la cuenta.', 'svc.order.copyPrinted': 'Se está imprimiendo una copia.',
    'svc.print.whatToDo': 'Las líneas están enviadas y se ven en la pantalla de cocina. Comprueba que la impresora está encendida, con papel y conectada, y avisa a cocina.',
  },
  en: {
    'svc.order.moreBelow': '{n} more {n|line|lines} below: scroll the list', 'svc.order.tipOf': 'tip {amount}',
    'svc.order.tips': 'Tips (on top of the bill)', 'svc.order.noMenu': 'The menu has no dishes yet.',
    'svc.order.makeMenu': 'Make dishes in the back office', 'svc.order.askMenu': 'Ask the owner or a manager to add dishes in the back office.',
    'svc.status.open': 'open', 'svc.status.paid': 'paid', 'svc.status.voided': 'voided', 'svc.status.merged': 'merged', 'svc.line.paid': 'Paid',
    'svc.order.table': 'Table {table}', 'svc.order.covers': '{n} {n|guest|guests}', 'svc.order.guests': 'Guests',
    'svc.order.howMany': 'How many guests?', 'svc.order.cart': 'Order', 'svc.order.backToFloor': 'Back to the floor',
    'svc.order.lines': 'Lines', 'svc.order.empty': 'Tap dishes on the left to add them.', 'svc.order.totals': 'Totals',
    'svc.order.included': 'included', 'svc.order.total': 'Total', 'svc.order.discount': 'Discount', 'svc.order.paid': 'Paid',
    'svc.order.balance': 'Still due', 'svc.order.unsaved': 'New lines, not sent yet', 'svc.order.pay': 'Pay', 'svc.order.save': 'Save',
    'svc.order.bill': 'Print bill', 'svc.order.more': 'More', 'svc.order.saved': 'Order #{number} saved.',
    'svc.order.billPrinted': 'The bill is printing.', 'svc.order.copyPrinted': 'A copy is printing.',
    'svc.print.whatToDo': 'The lines are sent and show on the kitchen screen. Check that the printer is on, has paper and is connected, and tell the kitchen.',
  },
});

export type Mode = { kind: 'menu' } | { kind: 'line'; entry: Entry; isNew: boolean } | { kind: 'pay' } | { kind: 'more' };
export const mode = signal<Mode>({ kind: 'menu' });
export const busy = signal(false);
export const actionError = signal<string | null>(null);
export const printErrors = signal<PrintFailure[]>([]);
export const sentNote = signal<string | null>(null);

function enter(d: Draft, o: Order | null) {
  latest = current = null;
  forget();
  draft.value = d;
  order.value = o;
  liveQuote.value = null;
  quoteError.value = null;
  actionError.value = null;
  printErrors.value = [];
  sentNote.value = null;
  mode.value = { kind: 'menu' };
  navigate('order');
}

export function startOrder(type: 'dine_in' | 'takeout', table: Table | null) {
  const k = table ? `table:${table.id}` : 'takeout';
  enter(kept.get(k) ?? newDraft(type, table?.id ?? null, null), null);
}

export async function openOrder(id: string) {
  actionError.value = null;
  try {
    const o = await api.getOrder(id);
    const k = kept.get(o.id);
    enter(k && o.status === 'open' ? k : draftOf(o), o);
  } catch (e) {
    toast(failure(e));
  }
}

/** Keeps what was typed and not saved, for when the order is opened again. */
export function stash() {
  const d = draft.value;
  if (d) keep(d);
}

/** Writes the draft to the kept ones while it holds something unsent; a clean draft leaves them. */
function keep(d: Draft) {
  if (unsentLines(d)) kept.set(keptKey(d), d);
  else kept.delete(keptKey(d));
}

export function leaveOrder() {
  stash();
  draft.value = null;
  order.value = null;
  navigate('floor');
  // what this screen changed shows on the floor at once, feed or no feed
  floorData.refresh().catch(() => undefined);
  openOrdersData.refresh().catch(() => undefined);
}

export function change(fn: (d: Draft) => Draft) {
  const d = draft.value;
  if (!d) return;
  const next = { ...fn(d), dirty: true };
  draft.value = next;
  actionError.value = null;
  // "saved" or "sent" no longer describes the order once it changes
  sentNote.value = null;
  requote(next);
  // kept at once: a window closed now keeps it too
  keep(next);
}

export function tapProduct(p: Product) {
  if (!p.available) return;
  const e = entryFor(p);
  if (quickAdd(p)) change((d) => ({ ...d, entries: addEntry(d.entries, e) }));
  else mode.value = { kind: 'line', entry: e, isNew: true };
}

/** Saves what was typed; answers the order as the hub now holds it. */
export async function save(): Promise<Order | null> {
  const d = draft.value;
  if (!d) return null;
  const o = order.value;
  if (o && !d.dirty) return o;
  // the same draft sent again after a lost answer is the identical request: the client keeps its key
  const saved = d.orderId
    ? await gated((g) => api.updateOrder(d.orderId!, orderInput(d), g.opts))
    : await gated((g) => api.createOrder(orderInput(d), g.opts));
  if (!saved) return null;
  kept.delete(keptKey(d));
  adopt(saved, d);
  return saved;
}

/** Shows the order as the hub answered it; lines typed since `base` stay in the cart, unsaved. */
export function adopt(o: Order, base: Draft) {
  const fresh = draftOf(o);
  const now = draft.value;
  // only lines the hub has not seen: every saved one is in its answer
  const added = now && now !== base ? now.entries.filter((e) => !e.itemId && !base.entries.some((x) => x.key === e.key)) : [];
  draft.value = added.length ? { ...fresh, entries: [...fresh.entries, ...added], dirty: true } : fresh;
  order.value = o;
  if (base.orderId !== o.id) kept.delete(keptKey(base));
  keep(draft.value);
}

async function act<T>(fn: () => Promise<T>): Promise<T | undefined> {
  if (busy.value) return undefined;
  busy.value = true;
  actionError.value = null;
  try {
    return await fn();
  } catch (e) {
    actionError.value = failure(e);
    offline.value = unreachable(e);
    return undefined;
  } finally {
    busy.value = false;
  }
}

export const saveOnly = () => act(async () => {
  const o = await save();
  if (o) sentNote.value = t('svc.order.saved', { number: o.number });
});

/** Sends what is new; `stay` keeps the order on screen (the payment asked for it). */
export const sendNow = (stay = false) => act(async () => {
  const o = await save();
  if (!o) return;
  const base = draft.value!;
  const r = await gated((g) => api.sendOrder(o.id, g.confirmLowStock, g.opts));
  if (!r) return;
  adopt(r.order, base);
  printErrors.value = r.printErrors;
  const text = t('svc.order.sent', { n: r.sentItemIds.length, number: r.order.number });
  if (r.eightySixed.length) menuData.refresh().catch(() => undefined);
  if (r.printErrors.length === 0 && r.order.type === 'dine_in' && !stay) {
    // only the latest send is news: one toast, not a stack of them
    toast(text, 'info', undefined, 'order.sent');
    leaveOrder();
  } else {
    sentNote.value = text;
  }
});

export const printBill = () => act(async () => {
  const o = await save();
  if (!o) return;
  await api.printReceipt(o.id);
  sentNote.value = o.status === 'open' ? t('svc.order.billPrinted') : t('svc.order.copyPrinted');
});

export const toPay = () => act(async () => {
  const o = await save();
  if (o) mode.value = { kind: 'pay' };
});

// ------------------------------------------------------------ live quote

// The first change of a burst is quoted at once, from the tap itself (not
// after a render); changes made while a quote is out fold into one more
// quote when it answers, so the total follows the taps without a wait and
// the hub is asked once per answer at most. A cart this order already had
// quoted (a line taken off again, the guests changed) shows that answer
// without asking: it holds until the menu, the stock or the settings change.
let asking: string | null = null;
let wanted: string | null = null;
let latest: Draft | null = null;
let current: string | null = null;
const answers = new Map<string, Quote>();
/** The unsent lines the shown quote prices, as they were when it was shown. */
const quotedLines = signal<Entry[]>([]);

const forget = () => answers.clear();
for (const topic of ['menu', 'inventory', 'system']) onEvent(topic, forget);
onResync(forget);

export function requote(d: Draft | null = draft.value, again = false) {
  if (d === latest && !again) return;
  latest = d;
  const open = d?.entries.filter((e) => !e.fixed) ?? [];
  if (!d || !d.dirty || open.length === 0) {
    current = wanted = null;
    liveQuote.value = null;
    quotedLines.value = [];
    quoteError.value = null;
    return;
  }
  const text = JSON.stringify(open.map(cartLine));
  const known = again ? undefined : answers.get(text);
  current = text;
  if (known) {
    wanted = null;
    show(known);
  } else if (again || text !== asking) {
    if (asking) wanted = text;
    else ask(text);
  } else {
    wanted = null;
  }
}

function show(q: Quote) {
  liveQuote.value = q;
  quotedLines.value = latest?.entries.filter((e) => !e.fixed) ?? [];
  quoteError.value = null;
}

function ask(text: string) {
  asking = text;
  wanted = null;
  api.quote(JSON.parse(text) as CartLine[]).then(
    (q) => {
      answers.set(text, q);
      if (current === text) show(q);
    },
    (e) => { if (current === text && !wanted) quoteError.value = e; },
  ).finally(() => {
    asking = null;
    if (wanted) ask(wanted);
  });
}

function useLiveQuote(d: Draft | null) {
  useEffect(() => requote(d), [d]);
}

// Back from an outage: the open order is quoted again and the failures of the outage go.
onReconnect(() => {
  forget();
  const d = draft.value;
  if (!d) return;
  if (offline.value) { actionError.value = null; offline.value = false; }
  requote(d, true);
});
const offline = signal(false);
const unreachable = (e: unknown) => e instanceof AppError && (e.status === 0 || e.code === 'hub_unreachable');

// ------------------------------------------------------------ the screen

export function OrderView() {
  const d = draft.value;
  useLiveQuote(d);
  if (!d) return null;
  const m = mode.value;
  return (
    <div class="sv-order">
      <section class={`sv-order-left ${m.kind === 'pay' ? 'sv-paying' : ''}`}>
        {m.kind === 'menu' && <Apart><MenuGrid /></Apart>}
        {m.kind === 'line' && <LineEditor entry={m.entry} isNew={m.isNew} />}
        {m.kind === 'pay' && <PayPanel />}
        {m.kind === 'more' && <MorePanel />}
      </section>
      <Cart d={d} />
    </div>
  );
}

/**
 * Renders its children once: they follow their own state and data, not this
 * screen's renders (a tap redraws the cart, not the whole menu).
 */
class Apart extends Component<{ children: ComponentChildren }> {
  shouldComponentUpdate() { return false; }
  render() { return this.props.children; }
}

function Cart({ d }: { d: Draft }) {
  const o = order.value;
  const q = liveQuote.value;
  const products = new Map((useMenu().data?.products ?? []).map((p) => [p.id, p]));
  const floor = useFloor().data;
  const closed = o && o.status !== 'open';
  const itemsById = new Map((o?.items ?? []).map((i) => [i.id, i]));
  const unsent = d.entries.filter((e) => !e.fixed);
  // a price belongs to the line it was quoted for: entries change by being replaced
  const priced = quotedLines.value;
  const quoted = new Map(priced.map((e, i) => [e, q?.lines[i]]));
  const fresh = priced.length === unsent.length && unsent.every((e, i) => priced[i] === e);
  const title = d.tableId ? tableTitle(o?.tableName ?? floor?.tables.find((x) => x.id === d.tableId)?.name ?? '') : t(`svc.type.${d.type}`);
  const changed = d.dirty && unsent.length > 0;
  const [coversOpen, setCoversOpen] = useState(false);
  // lines out of view below: said under the list, so nobody takes a scrolled list for the whole order
  const lines = useRef<HTMLUListElement>(null);
  const [below, setBelow] = useState(0);
  const measure = () => {
    const ul = lines.current;
    if (!ul) return;
    const bottom = ul.getBoundingClientRect().bottom;
    setBelow([...ul.children].filter((li) => li.getBoundingClientRect().top >= bottom - 4).length);
  };
  useEffect(measure);
  const askCovers = !o && d.type === 'dine_in' && d.covers == null;
  return (
    <aside class="sv-cart" aria-label={t('svc.order.cart')}>
      <header class="sv-cart-head">
        <Button onClick={leaveOrder} aria-label={t('svc.order.backToFloor')}>←</Button>
        <div class="sv-grow">
          <h2><Name text={title} />{o && <span class="sv-nowrap">{` · #${o.number}`}</span>}</h2>
          <span class="sv-table-sub">
            {[d.covers ? t('svc.order.covers', { n: d.covers }) : '', o ? time(o.createdAt) : '', closed ? t(`svc.status.${o!.status}` as any) : ''].filter(Boolean).join(' · ')}
          </span>
        </div>
        {!closed && d.type === 'dine_in' && (
          <button class="sv-btn" aria-expanded={coversOpen || askCovers} onClick={() => setCoversOpen(!coversOpen)}>{t('svc.order.guests')}</button>
        )}
      </header>
      {(askCovers || coversOpen) && !closed && (
        <div class="sv-covers" role="group" aria-label={t('svc.order.howMany')}>
          <span>{t('svc.order.howMany')}</span>
          {[1, 2, 3, 4, 5, 6, 7, 8].map((n) => (
            <button key={n} class={`sv-key sv-small ${d.covers === n ? 'sv-on' : ''}`} aria-label={t('svc.order.covers', { n })}
              onClick={() => { change((x) => ({ ...x, covers: n })); setCoversOpen(false); }}>{n}</button>
          ))}
        </div>
      )}
      <ul class="sv-lines" aria-label={t('svc.order.lines')} tabIndex={0} ref={lines} onScroll={measure}>
        {d.entries.map((e) => {
          const p = products.get(e.productId);
          const item = e.itemId ? itemsById.get(e.itemId) : undefined;
          const ql = quoted.get(e);
          const name = item?.name ?? ql?.name ?? p?.name ?? '…';
          const mods = (item?.modifiers ?? ql?.modifiers ?? []).map((x) => x.name)
            .concat((item?.ingredients ?? ql?.ingredients ?? []).map((x) => (x.change === 'remove' ? t('svc.line.without', { name: x.name }) : t('svc.line.extra', { name: x.name }))));
          const price = item && !(d.dirty && !e.fixed) ? item.subtotalCents : ql?.subtotalCents;
          const status = item?.kitchenStatus;
          return (
            <li key={e.key} class={`sv-line ${e.fixed ? 'sv-fixed' : ''}`}>
              <button class="sv-line-main" disabled={e.fixed || !!closed}
                onClick={() => p && (mode.value = { kind: 'line', entry: e, isNew: false })}>
                <span class="sv-grow">
                  <span class="sv-line-name"><span class="sv-qty">{e.quantity} × </span><bdi dir="auto">{name}</bdi>{e.fixed && <span class="sv-said">, {t("svc.line.sent")}</span>}</span>
                  {mods.length > 0 && <span class="sv-line-mods">{mods.join(', ')}</span>}
                  {e.notes && <span class="sv-line-mods">“<Name text={e.notes} />”</span>}
                  {e.fixed && <span class={`sv-badge sv-k-${item?.paid ? 'paid' : status ?? 'new'}`}>{item?.paid ? t('svc.line.paid') : t(`svc.kitchen.${status ?? 'new'}` as any)}</span>}
                </span>
                <span class="sv-line-price">{price != null ? money(price) : ''}</span>
              </button>
              {!e.fixed && !closed && (
                <span class="sv-steps">
                  <button class="sv-step" aria-label={t('svc.line.fewer', { name })}
                    onClick={() => change((x) => ({ ...x, entries: e.quantity > 1 ? x.entries.map((y) => (y.key === e.key ? { ...y, quantity: y.quantity - 1 } : y)) : x.entries.filter((y) => y.key !== e.key) }))}>−</button>
                  <button class="sv-step" aria-label={t('svc.line.more', { name })}
                    onClick={() => change((x) => ({ ...x, entries: x.entries.map((y) => (y.key === e.key ? { ...y, quantity: y.quantity + 1 } : y)) }))}>+</button>
                </span>
              )}
            </li>
          );
        })}
        {d.entries.length === 0 && <EmptyOrder />}
      </ul>
      {below > 0 && <p class="sv-more-below" aria-hidden="true">{t('svc.order.moreBelow', { n: below })}</p>}
      {/* both corners of this screen are busy (header, buttons): toasts go between the lines and the totals */}
      <ToastDock dismissLabel={t('app.dismiss')} />
      <Totals changed={changed} fresh={fresh} />
      {sentNote.value && <p class="sv-ok" role="status">{sentNote.value}</p>}
      {printErrors.value.length > 0 && (
        <div class="sv-error" role="alert">
          {printErrors.value.map((p) => <p key={p.printerId}>{t('svc.print.failed', { printer: p.printerName, message: p.message })}</p>)}
          <p>{t('svc.print.whatToDo')}</p>
        </div>
      )}
      {actionError.value && <p class="sv-error" role="alert">{actionError.value}</p>}
      {!closed && (
        <div class="sv-actions">
          <button class="sv-btn sv-primary sv-big" disabled={busy.value || unsent.length === 0} onClick={() => sendNow()}>{t('svc.order.send')}</button>
          {can('take_payments') && (
            <button class="sv-btn sv-pay sv-big" disabled={busy.value || d.entries.length === 0} onClick={toPay}>{t('svc.order.pay')}</button>
          )}
          <button class="sv-btn" disabled={busy.value || !d.dirty || d.entries.length === 0} onClick={saveOnly}>{t('svc.order.save')}</button>
          <button class="sv-btn" disabled={busy.value || d.entries.length === 0} onClick={printBill}>{t('svc.order.bill')}</button>
          <button class="sv-btn" aria-pressed={mode.value.kind === 'more'} onClick={() => (mode.value = mode.value.kind === 'more' ? { kind: 'menu' } : { kind: 'more' })}>{t('svc.order.more')}</button>
        </div>
      )}
      {closed && (
        <div class="sv-actions">
          <button class="sv-btn" disabled={busy.value} onClick={printBill}>{t('svc.order.copy')}</button>
          <button class="sv-btn" onClick={() => (mode.value = { kind: 'more' })}>{t('svc.order.more')}</button>
        </div>
      )}
    </aside>
  );
}

/** A table as people call it: its own name, "Table 4" only for a bare number. */
export function tableTitle(name: string): string {
  return /^\d+$/.test(name.trim()) ? t('svc.order.table', { table: name }) : name;
}

function Totals({ changed, fresh }: { changed: boolean; fresh: boolean }) {
  const o = order.value;
  // an older cart's quote stands in while the next one is on its way, never once that one failed
  const q = fresh || quoteError.value == null ? liveQuote.value : null;
  if (!o) {
    return (
      <dl class="sv-totals" aria-label={t('svc.order.totals')}>
        {q && q.taxes.map((x) => <Row key={x.taxRateId} k={`${x.name}${q.taxInclusive ? ` (${t('svc.order.included')})` : ''}`} v={money(x.taxCents)} />)}
        <Row big k={t('svc.order.total')} v={q ? money(q.totalCents) : quoteError.value ? '—' : money(0)} />
        {quoteError.value != null && <p class="sv-error" role="alert">{failure(quoteError.value)}</p>}
      </dl>
    );
  }
  return (
    <dl class="sv-totals" aria-label={t('svc.order.totals')}>
      {o.discountCents > 0 && <Row k={t('svc.order.discount')} v={`−${money(o.discountCents)}`} />}
      {o.taxes.map((x) => <Row key={x.taxRateId} k={`${x.name}${o.taxInclusive ? ` (${t('svc.order.included')})` : ''}`} v={money(x.taxCents)} />)}
      <Row big k={t('svc.order.total')} v={money(o.totalCents)} />
      {o.paidCents > 0 && <Row k={t('svc.order.paid')} v={money(o.paidCents)} />}
      {o.payments.map((p) => (
        <Row key={p.id} small k={`${t(`svc.method.${p.method}` as any)} · ${time(p.createdAt)}`}
          v={`${money(p.amountCents)}${p.tipCents ? ` + ${t('svc.order.tipOf', { amount: money(p.tipCents) })}` : ''}${p.refundedCents ? ` · ${t('svc.order.refunded')} ${money(p.refundedCents)}` : ''}`} />
      ))}
      {o.tipCents > 0 && <Row k={t('svc.order.tips')} v={money(o.tipCents)} />}
      {o.refundedCents > 0 && <Row k={t('svc.order.refunded')} v={money(o.refundedCents)} />}
      {o.status === 'open' && o.paidCents > 0 && <Row big k={t('svc.order.balance')} v={money(o.balanceCents)} />}
      {changed && <Row k={t('svc.order.unsaved')} v={q ? `+${money(q.totalCents)}` : quoteError.value ? '—' : '…'} />}
      {changed && quoteError.value != null && <p class="sv-error" role="alert">{failure(quoteError.value)}</p>}
    </dl>
  );
}

function Row({ k, v, big, small }: { k: string; v: string; big?: boolean; small?: boolean }) {
  return (
    <div class={`sv-total-row ${big ? 'sv-total-big' : ''} ${small ? 'sv-total-small' : ''}`}>
      <dt>{k}</dt>
      <dd>{v}</dd>
    </div>
  );
}

/** What an empty cart needs: dishes to tap, or, on a menu without dishes, the way to make them. */
function EmptyOrder() {
  const m = useMenu().data;
  if (m && m.products.length === 0) {
    return (
      <li class="sv-empty">
        <p>{t('svc.order.noMenu')}</p>
        {can('manage_menu') ? <Button onClick={() => navigate('office/menu')}>{t('svc.order.makeMenu')}</Button> : <p>{t('svc.order.askMenu')}</p>}
      </li>
    );
  }
  return <li class="sv-empty">{t('svc.order.empty')}</li>;
}
