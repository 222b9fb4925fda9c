// The order desk: the order being taken as the hub holds it, the lines this
// screen typed on top of it, and what can be done with them (tap a product,
// change a line, save, send, pay, leave). Panels read the desk and call its
// intents; none keeps a copy of the order of its own.
//
// The screen never saves a whole copy of its own over the hub's order: what
// it sends is the hub's order as it stands now with this screen's change
// applied, so a line another screen added stays, and a write whose answer
// was lost is settled (sent again unchanged) before anything else goes.
import { effect, signal } from '@preact/signals';
import {
  AppError, floorData, isUnanswered, menuData, money, navigate, newKey, onEvent, onReconnect, onResync, openOrdersData, t, toAppError,
} from '../app';
import { dismissToast, isolate, toast, toasts } from '../ui';
import * as api from './api';
import { addEntry, cartLine, draftOf, entryFor, newDraft, orderInput, quickAdd, sameLine, type Draft, type Entry, type Pending } from './cart';
import { gated } from './gate';
import { failure } from './messages';
import { printFailureText } from './reprint';
import { draft, kept, keptKey, liveQuote, order, quoteError, unsentLines } from './state';
import type { CartLine, Order, OrderItem, OrderLineInput, PrintFailure, Product, Quote, SendResult, Table } from './types';

export { draft, order, liveQuote, quoteError } from './state';

export type Mode = { kind: 'menu' } | { kind: 'line'; entry: Entry; isNew: boolean } | { kind: 'pay' } | { kind: 'more' };
export const mode = signal<Mode>({ kind: 'menu' });
export const busy = signal(false);
export const actionError = signal<string | null>(null);
export const printErrors = signal<PrintFailure[]>([]);
export const sentNote = signal<string | null>(null);
/** The table this draft was typed for got an order from another screen first. */
export const taken = signal<{ tableId: string } | null>(null);

/**
 * What the desk holds besides its signals, in one home: the live quote's round
 * trip (the cart being asked, the one wanted after it, the draft and cart last
 * quoted, the answers known), whether the hub's order changed while an action
 * ran, the action whose answer was lost, the wait before "waiting" is said, and
 * the count behind the keys of lines taken from elsewhere. The versions its
 * writes are made on are the hub's orders it shows (`order`, a kept draft's
 * `orderBase`, a lost write's `pending.on`); the key of each write, a create or
 * a whole-order PUT, is its own, kept in a lost write's `pending.key`.
 */
const held = {
  quote: {
    asking: null as string | null,
    wanted: null as string | null,
    latest: null as Draft | null,
    current: null as string | null,
    answers: new Map<string, Quote>(),
  },
  stale: false,
  unsettled: null as (() => unknown) | null,
  waitTimer: null as ReturnType<typeof setTimeout> | null,
  typedSeq: 0,
};

function enter(d: Draft, o: Order | null) {
  // the last order's "sent" belongs to that order, not to the one opened now
  for (const x of toasts.peek()) if (x.key === 'order.sent') dismissToast(x.id);
  held.quote.latest = held.quote.current = null;
  forget();
  draft.value = d;
  order.value = o;
  liveQuote.value = null;
  quoteError.value = null;
  actionError.value = null;
  printErrors.value = [];
  sentNote.value = null;
  taken.value = null;
  clashes.value = null;
  mode.value = { kind: 'menu' };
  navigate('order');
}

export function startOrder(type: 'dine_in' | 'takeout', table: Table | null) {
  // another screen may have opened the table meanwhile: its order is the one to add to
  if (table?.openOrderId) return openOrder(table.openOrderId);
  const k = table ? `table:${table.id}` : 'takeout';
  enter(kept.get(k) ?? newDraft(type, table?.id ?? null, null), null);
}

export async function openOrder(id: string) {
  actionError.value = null;
  try {
    const o = await api.getOrder(id);
    if (o.status !== 'open') {
      kept.delete(o.id);
      enter(draftOf(o), o);
      return;
    }
    const k = kept.get(o.id);
    let d = k ? merged(k, k.orderBase ?? null, o) : draftOf(o);
    // lines typed for this table before this order reached it: offered here, not kept for the next party
    const early = o.tableId ? kept.get(`table:${o.tableId}`) : undefined;
    if (early && !early.pending) {
      d = withTyped(d, early.entries.filter((e) => !e.itemId));
      kept.delete(`table:${o.tableId}`);
    }
    enter(d, o);
    keep(d);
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
  if (unsentLines(d) || d.pending) kept.set(keptKey(d), { ...d, orderBase: order.value && order.value.id === d.orderId ? order.value : null });
  else kept.delete(keptKey(d));
}

export function leaveOrder() {
  stash();
  draft.value = null;
  order.value = null;
  taken.value = null;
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

/**
 * A finger on a dish: the hub is asked for the cart with it already, so its
 * total is on its way while the finger lifts. Nothing changes until the tap.
 */
export function touchProduct(p: Product) {
  const d = draft.value;
  if (!d || !p.available || held.quote.asking || !quickAdd(p)) return;
  const text = JSON.stringify(addEntry(d.entries, entryFor(p)).filter((e) => !e.fixed).map(cartLine));
  if (!held.quote.answers.has(text)) ask(text);
}

export const fewer = (key: string) => change((x) => {
  const e = x.entries.find((y) => y.key === key);
  if (!e) return x;
  return { ...x, entries: e.quantity > 1 ? x.entries.map((y) => (y.key === key ? { ...y, quantity: y.quantity - 1 } : y)) : x.entries.filter((y) => y.key !== key) };
});
export const more = (key: string) => change((x) => ({ ...x, entries: x.entries.map((y) => (y.key === key ? { ...y, quantity: y.quantity + 1 } : y)) }));
export const setCovers = (n: number) => change((x) => ({ ...x, covers: n }));

// ------------------------------------------------------------ the change and the hub's order

const sameEntry = (a: Entry, b: Entry) => a.quantity === b.quantity && sameLine(a, b);

/** Whether the draft says something the hub's order does not. */
function differs(d: Draft, o: Order): boolean {
  const h = draftOf(o);
  if (d.covers !== h.covers || d.customerName !== h.customerName || d.notes !== h.notes || d.type !== h.type || d.tableId !== h.tableId) return true;
  const mine = d.entries;
  if (mine.length !== h.entries.length) return true;
  return mine.some((e, i) => e.itemId !== h.entries[i].itemId || (!e.fixed && !sameEntry(e, h.entries[i])));
}

/**
 * This screen's change, made on `was`, applied to the order as the hub now
 * holds it: lines added or sent elsewhere appear, lines this screen changed or
 * took off stay so, and its new lines follow.
 */
function merged(d: Draft, was: Order | null, now: Order, clashes: Clash[] = []): Draft {
  const before = new Map((was ? draftOf(was).entries : []).map((e) => [e.itemId!, e]));
  const mine = new Map(d.entries.filter((e) => e.itemId).map((e) => [e.itemId!, e]));
  const h = draftOf(now);
  const here = new Set(h.entries.map((e) => e.itemId!));
  const nameOf = (itemId: string) => now.items.find((i) => i.id === itemId)?.name ?? was?.items.find((i) => i.id === itemId)?.name ?? '';
  const entries: Entry[] = [];
  for (const f of h.entries) {
    const m = mine.get(f.itemId!);
    const b = before.get(f.itemId!);
    // sent or paid: as the hub holds it; new elsewhere: shown as it came
    if (f.fixed || !b) entries.push(m ? { ...f, key: m.key } : f);
    else if (m) {
      const changedHere = !sameEntry(m, b);
      // both screens changed the line, each its own way: kept as typed here until the person says
      if (changedHere && !sameEntry(f, b) && !sameEntry(m, f)) clashes.push({ itemId: f.itemId!, name: nameOf(f.itemId!), mine: { ...m, fixed: false }, theirs: { ...f, key: m.key } });
      entries.push(changedHere ? { ...m, fixed: false } : { ...f, key: m.key });
    } else if (!sameEntry(f, b)) {
      // taken off here, changed there
      clashes.push({ itemId: f.itemId!, name: nameOf(f.itemId!), mine: null, theirs: f });
    }
    // taken off here: stays off
  }
  // changed here, taken off there
  for (const [id, m] of mine) {
    const b = before.get(id);
    if (!here.has(id) && b && !m.fixed && !sameEntry(m, b)) clashes.push({ itemId: id, name: nameOf(id), mine: { ...m, itemId: undefined, fixed: false }, theirs: null });
  }
  entries.push(...d.entries.filter((e) => !e.itemId));
  const hb = was ? draftOf(was) : h;
  const pick = <K extends 'covers' | 'customerName' | 'notes' | 'type' | 'tableId'>(k: K): Draft[K] => (d[k] !== hb[k] ? d[k] : h[k]);
  const next: Draft = {
    ...h, entries, covers: pick('covers'), customerName: pick('customerName'), notes: pick('notes'),
    type: pick('type'), tableId: pick('tableId'), pending: d.pending ?? null, dirty: false,
  };
  next.dirty = differs(next, now);
  return next;
}

/** Adds lines typed elsewhere to a draft, as unsent lines of its own. */
function withTyped(d: Draft, typed: Entry[]): Draft {
  if (typed.length === 0) return d;
  return { ...d, entries: [...d.entries, ...typed.map((e) => ({ ...e, key: newEntryKey(), itemId: undefined, fixed: false }))], dirty: true };
}
const newEntryKey = () => `t${Date.now().toString(36)}.${++held.typedSeq}`;

/** A line two screens changed, each its own way: this screen's and the other's (null: taken off). */
export interface Clash { itemId: string; name: string; mine: Entry | null; theirs: Entry | null }
/** The lines the person is asked about, and what was under way when they came up. */
export const clashes = signal<{ lines: Clash[]; then: (() => unknown) | null } | null>(null);

/**
 * Shows the hub's order as it now stands, with this screen's change on top;
 * false when another screen changed a line this one changed too (the person
 * is asked which to keep).
 */
export function rebase(fresh: Order, then: (() => unknown) | null = null): boolean {
  const d = draft.value;
  if (!d || d.orderId !== fresh.id) return true;
  const found: Clash[] = [];
  const typed = d.entries.filter((e) => !e.itemId);
  if (!d.pending && fresh.status !== 'open' && typed.length) {
    // closed on another screen (paid, voided, merged) while lines were typed here: they are
    // not dropped, they stay on a new order for the same table, to send or take off
    kept.delete(keptKey(d));
    const table = d.type === 'dine_in' ? d.tableId : null;
    const next = withTyped(newDraft(d.type, table, d.covers), typed);
    order.value = null;
    draft.value = next;
    held.quote.latest = null;
    keep(next);
    requote(next);
    sentNote.value = t('svc.order.closedElsewhere', { number: fresh.number });
    return true;
  }
  // an unanswered write settles first: until then the order is shown as the hub answers it
  const next = d.pending ? { ...d } : fresh.status === 'open' ? merged(d, order.value, fresh, found) : draftOf(fresh);
  order.value = fresh;
  draft.value = next;
  keep(next);
  requote(next);
  if (found.length === 0) return true;
  const known = clashes.peek()?.lines.filter((c) => !found.some((x) => x.itemId === c.itemId)) ?? [];
  clashes.value = { lines: [...known, ...found], then: then ?? clashes.peek()?.then ?? null };
  return false;
}

/** The person's word on a line both screens changed: this screen's change, or the other's. */
export function settle(itemId: string, keepMine: boolean) {
  const c = clashes.peek();
  const x = c?.lines.find((l) => l.itemId === itemId);
  if (!c || !x) return;
  const rest = c.lines.filter((l) => l !== x);
  clashes.value = rest.length ? { ...c, lines: rest } : null;
  const pick = keepMine ? x.mine : x.theirs;
  change((d) => {
    const at = d.entries.findIndex((e) => e.itemId === itemId);
    const entries = d.entries.filter((e) => e.itemId !== itemId);
    if (pick) entries.splice(at < 0 ? entries.length : at, 0, pick);
    return { ...d, entries };
  });
  if (!rest.length && c.then) c.then();
}

/** The order as it stands from a 412: another screen changed it since this one's version. */
function changedSince(e: unknown): Order | null {
  return e instanceof AppError && e.status === 412 && e.code === 'order_changed' && e.details?.order ? (e.details.order as Order) : null;
}
/** The version this screen's change is made on: the hub's order it shows. */
const versionHere = (orderId: string | null) => {
  const o = order.peek();
  return o && o.id === orderId && typeof o.revision === 'number' ? api.versionOf(o) : null;
};

/**
 * A panel's change of the order it shows (a payment, a discount, a void, a
 * refund): made on that version (`on`; null where the hub keys it by
 * something else), asked again at once after a lost answer (the identical
 * request keeps its key, so the hub answers what it did instead of doing it
 * twice). A 412 shows the order as it stands and says, in words, what
 * changed; an answer still lost says that nobody knows yet, and that
 * pressing again asks without doing it twice.
 */
export async function onShown<T>(on: Order | null, call: (o: api.Opts) => Promise<T>): Promise<T> {
  const version = on && typeof on.revision === 'number' ? { ifMatch: api.versionOf(on) } : {};
  try {
    try {
      return await call(version);
    } catch (e) {
      if (!isUnanswered(e)) throw e;
      return await call(version);
    }
  } catch (e) {
    const now = changedSince(e);
    if (now && on) {
      rebase(now);
      throw new AppError('changed_elsewhere', changesOf(on, now), 412);
    }
    if (isUnanswered(e)) throw new AppError('unanswered', t('svc.order.unansweredPress'), 0);
    throw e;
  }
}

/** What another screen changed between two versions of an order, in words; nothing of this screen's change was made. */
export function changesOf(was: Order, now: Order): string {
  const live = (o: Order) => new Map(o.items.filter((i) => !i.voidedAt).map((i) => [i.id, i]));
  const a = live(was), b = live(now);
  const added = [...b.values()].filter((i) => !a.has(i.id)).map((i) => `${i.quantity} × ${isolate(i.name)}`);
  const voided = [...a.values()].filter((i) => !b.has(i.id)).map((i) => `${i.quantity} × ${isolate(i.name)}`);
  const paid = now.payments.filter((p) => !was.payments.some((x) => x.id === p.id)).reduce((s, p) => s + p.amountCents, 0);
  const parts: string[] = [];
  if (now.status !== 'open') parts.push(t(`svc.changed.${now.status === 'paid' ? 'paid' : 'closed'}`, { number: now.number }));
  if (paid > 0) parts.push(t('svc.changed.payment', { amount: money(paid) }));
  if (added.length) parts.push(t('svc.changed.added', { lines: added.join(', ') }));
  if (voided.length) parts.push(t('svc.changed.voided', { lines: voided.join(', ') }));
  if (now.balanceCents !== was.balanceCents) parts.push(t('svc.changed.balance', { was: money(was.balanceCents), now: money(now.balanceCents) }));
  return `${t('svc.changed.intro')} ${parts.join(' ')} ${t('svc.changed.nothingDone')}`.replace(/\s+/g, ' ').trim();
}

/** Shows the order as the hub answered a write of `base`; lines typed since stay, unsaved. */
export function adopt(o: Order, base: Draft) {
  const now = draft.value;
  const sent = new Set(base.entries.map((e) => e.key));
  const added = now && now !== base ? now.entries.filter((e) => !e.itemId && !sent.has(e.key)) : [];
  const fresh = { ...draftOf(o), pending: null };
  const next = added.length ? { ...fresh, entries: [...fresh.entries, ...added], dirty: true } : fresh;
  draft.value = next;
  order.value = o;
  if (keptKey(base) !== keptKey(next)) kept.delete(keptKey(base));
  keep(next);
}

/** Marks the write as unanswered: the next save of its draft sends it again as it was. */
function unanswered(p: Pending, owner: string) {
  const d = draft.value;
  if (d && keptKey(d) === owner) {
    const next = { ...d, pending: p };
    draft.value = next;
    keep(next);
    return;
  }
  // its screen was left meanwhile: the kept draft carries it
  const k = kept.get(owner);
  if (k) kept.set(owner, { ...k, pending: p });
}

/**
 * A write's own key: after a lost answer the hub answers what it did with it,
 * made or refused, even after a reload. A manager's approval makes it a new
 * request, keyed by the client's rule.
 */
const keyed = (o: api.Opts, key: string | null | undefined): api.Opts => (o.overrideToken || !key ? o : { ...o, idempotencyKey: key });

/**
 * The order an answer returns, or, when this screen has seen the order newer
 * since (a replayed answer is the order as the write left it then), the
 * order read once more.
 */
async function newest(o: Order): Promise<Order> {
  const seen = order.peek();
  if (!seen || seen.id !== o.id || !(seen.revision > o.revision)) return o;
  return api.getOrder(o.id).catch(() => o);
}

async function write(p: Pending): Promise<Order | null> {
  const d = draft.value!;
  const owner = keptKey(d);
  const base = { ...d, entries: d.entries.filter((e) => p.keys.includes(e.key)) };
  try {
    const saved = p.orderId
      ? await gated((g) => api.updateOrder(p.orderId!, p.body, keyed(p.ifMatch ? { ...g.opts, ifMatch: p.ifMatch } : g.opts, p.key)))
      : await gated((g) => api.createOrder(p.body, keyed(g.opts, p.key)));
    if (!saved) return null;
    const now = await newest(saved);
    adopt(now, base);
    return now;
  } catch (e) {
    if (isUnanswered(e)) unanswered(p, owner);
    else {
      if (draft.value?.pending) { const x = { ...draft.value, pending: null }; draft.value = x; keep(x); }
      if (e instanceof AppError && e.code === 'table_occupied' && !p.orderId && p.body.tableId) taken.value = { tableId: p.body.tableId };
    }
    throw e;
  }
}

const sameDish = (i: OrderItem, l: OrderLineInput) =>
  i.productId === l.productId && (i.sizeId ?? null) === (l.sizeId ?? null) && (i.notes ?? '') === (l.notes ?? '') &&
  JSON.stringify(i.options ?? []) === JSON.stringify(l.options ?? []) && JSON.stringify(i.changes ?? []) === JSON.stringify(l.ingredients ?? []);

/**
 * Whether a whole-order write whose answer was lost was made, read from the
 * order as it stands: only for a write kept by a page of before whole-order
 * writes had keys, whose answer the hub did not keep (a line another screen
 * added meanwhile can pass for its own). Its new
 * lines are among the lines new since the version it was made on (another
 * screen may have changed their count since), the lines it changed are as it
 * wrote them, and so are the order's own fields, and the lines it took off
 * are gone. The write is one transaction: all of it is there, or none.
 */
function made(p: Pending, now: Order): boolean {
  const was = p.on!;
  const old = new Map(was.items.map((i) => [i.id, i]));
  const live = new Map(now.items.filter((i) => !i.voidedAt).map((i) => [i.id, i]));
  const fresh = [...live.values()].filter((i) => !old.has(i.id));
  for (const l of p.body.lines) {
    if (l.itemId) {
      const b = old.get(l.itemId), n = live.get(l.itemId);
      if (!n) return false;
      if (b && !b.sentAt && !b.paid && (b.quantity !== l.quantity || !sameDish(b, l)) && (n.quantity !== l.quantity || !sameDish(n, l))) return false;
      continue;
    }
    const at = fresh.findIndex((i) => sameDish(i, l));
    if (at < 0) return false;
    fresh.splice(at, 1);
  }
  // the order's own fields it changed are as it wrote them
  const own = (x: { covers?: number | null; notes?: string | null; customer?: { name?: string | null }; type: string; tableId?: string | null }) =>
    [x.covers || null, x.notes || null, x.customer?.name || null, x.type, x.type === 'dine_in' ? x.tableId || null : null];
  const [b, n, w] = [own(was), own(now), own(p.body)];
  if (w.some((v, k) => v !== b[k] && v !== n[k])) return false;
  const named = new Set(p.body.lines.map((l) => l.itemId).filter(Boolean));
  return !was.items.some((i) => !i.voidedAt && !named.has(i.id) && live.has(i.id) && !live.get(i.id)!.sentAt && !i.sentAt && !i.paid);
}

/**
 * A write whose answer was lost, sent again as it was, with its key and on
 * the version it was made on: the hub answers what it did with it (the order
 * it made, or its refusal), or, if it never reached the hub, makes it now.
 * Refused because another screen changed the order first, this screen's
 * change goes onto the order as it stands as any other. Answers the order,
 * or null when the person is asked first or the lines went to a new order.
 */
async function resend(p: Pending, then: (() => unknown) | null): Promise<Order | null> {
  // a create, or a PUT kept without its version, goes as it was
  if (!p.orderId || !p.ifMatch || !p.on) return write({ ...p, ifMatch: null });
  try {
    return await write(p);
  } catch (e) {
    const refused = changedSince(e);
    if (!refused) throw e;
    const d = draft.value!;
    if (!p.key && made(p, refused)) {
      adopt(refused, { ...d, entries: d.entries.filter((x) => p.keys.includes(x.key)) });
      return refused;
    }
    const now = await newest(refused);
    order.value = p.on!;
    if (!rebase(now, then) || draft.value?.orderId !== now.id) return null;
    if (now.status !== 'open') throw new AppError('order_not_open', 'The order is already closed', 409);
    return now;
  }
}

/**
 * Saves what was typed; answers the order as the hub now holds it, or null
 * when there is nothing to save or the person is asked first (a line both
 * screens changed; `then` goes on once they have said).
 */
export async function save(then: (() => unknown) | null = null): Promise<Order | null> {
  let d = draft.value;
  if (!d) return null;
  if (d.pending) {
    const settled = await resend(d.pending, then);
    if (!settled) return null;
    d = draft.value!;
  }
  if (clashes.peek()) return null;
  if (!d.dirty && order.value) return order.value;
  if (!d.orderId && d.entries.length === 0) return null;
  if (!d.orderId) return write({ body: orderInput(d), orderId: null, key: newKey(), keys: d.entries.map((e) => e.key) });
  // made on the version this screen shows, each round a request of its own
  // (its own key); when another screen changed the order first, this
  // screen's change goes onto the order as it stands
  for (let round = 0; ; round++) {
    try {
      const on = order.peek();
      return await write({ body: orderInput(d), orderId: d.orderId, key: newKey(), keys: d.entries.map((e) => e.key), ifMatch: versionHere(d.orderId), on: versionHere(d.orderId) ? on : null });
    } catch (e) {
      const refused = changedSince(e);
      if (!refused || round >= 5) throw e;
      const now = await newest(refused);
      if (!rebase(now, then)) return null;
      // its lines moved to a new order of the table: the person sends them from there
      if (draft.value?.orderId !== now.id) return null;
      if (now.status !== 'open') throw new AppError('order_not_open', 'The order is already closed', 409);
      d = draft.value!;
      if (!d.dirty) return now;
    }
  }
}

/** Sends a kept draft from outside its screen: settled, put on the order as it stands, then sent. */
export async function sendKept(d: Draft): Promise<boolean> {
  let o: Order | null = null;
  const p = d.pending;
  if (p && p.orderId && p.ifMatch && p.on) {
    // sent again with its key on its version: the hub answers what it did with it
    try {
      o = await gated((g) => api.updateOrder(p.orderId!, p.body, keyed({ ...g.opts, ifMatch: p.ifMatch! }, p.key)));
      if (!o) return false;
    } catch (e) {
      const now = changedSince(e);
      if (!now) throw e;
      // kept without a key: the order as it stands shows whether it was made
      if (!p.key && made(p, now)) o = now;
    }
    if (o) {
      const h = draftOf(o);
      d = { ...h, entries: [...h.entries, ...d.entries.filter((e) => !e.itemId && !p.keys.includes(e.key))], dirty: true };
    } else {
      // not made: its change goes onto the order as it stands, below
      d = { ...d, pending: null, orderBase: p.on };
    }
  } else if (p) {
    o = p.orderId
      ? await gated((g) => api.updateOrder(p.orderId!, p.body, keyed(g.opts, p.key)))
      : await gated((g) => api.createOrder(p.body, keyed(g.opts, p.key)));
    if (!o) return false;
    const h = draftOf(o);
    d = { ...h, entries: [...h.entries, ...d.entries.filter((e) => !e.itemId && !p.keys.includes(e.key))], dirty: true };
  }
  if (d.orderId) {
    // put on the version read; another screen's change since is read again and kept
    let fresh = await api.getOrder(d.orderId);
    let was = o ?? d.orderBase ?? null;
    for (let round = 0; ; round++) {
      const m = merged(d, was, fresh);
      if (!m.dirty) { o = fresh; break; }
      const on = fresh;
      const w: Pending = { body: orderInput(m), orderId: on.id, key: newKey(), keys: m.entries.map((e) => e.key), ifMatch: api.versionOf(on), on };
      try {
        o = await gated((g) => api.updateOrder(on.id, w.body, keyed({ ...g.opts, ifMatch: w.ifMatch! }, w.key)));
        break;
      } catch (e) {
        // its answer lost: the kept draft carries the write, sent again with its key at the next press
        if (isUnanswered(e)) kept.set(keptKey(m), { ...m, pending: w, orderBase: on });
        const now = changedSince(e);
        if (!now || round >= 5) throw e;
        d = m;
        was = fresh;
        fresh = now;
      }
    }
  } else {
    const body = orderInput(d);
    o = await gated((g) => api.createOrder(body, g.opts));
  }
  if (!o) return false;
  const id = o.id;
  return (await gated((g) => api.sendOrder(id, g.confirmLowStock, g.opts))) !== null;
}

/** Puts this draft's lines on the order another screen opened on its table. */
export async function addToTaken(): Promise<void> {
  const d = draft.value;
  const tk = taken.value;
  if (!d || !tk) return;
  await act(async () => {
    const f = await floorData.refresh();
    const id = f?.tables.find((x) => x.id === tk.tableId)?.openOrderId;
    if (!id) { taken.value = null; return; }
    const o = await api.getOrder(id);
    kept.delete(keptKey(d));
    const next = withTyped(draftOf(o), d.entries.filter((e) => !e.itemId));
    taken.value = null;
    held.quote.latest = null;
    draft.value = next;
    order.value = o;
    keep(next);
    requote(next);
  });
}

/** Keeps this draft's lines as an order of its own, to take away. */
export function keepAsTakeout() {
  const d = draft.value;
  if (!d) return;
  kept.delete(keptKey(d));
  taken.value = null;
  change((x) => ({ ...x, type: 'takeout', tableId: null }));
}

// An action of the desk that waits past a second for the hub says that it is
// waiting, until its answer comes.
const WAITING = 'desk.waiting';
effect(() => {
  if (busy.value) {
    held.waitTimer ??= setTimeout(() => toast(t('svc.order.waiting'), 'info', 0, WAITING), 1000);
    return;
  }
  if (held.waitTimer) clearTimeout(held.waitTimer);
  held.waitTimer = null;
  for (const x of toasts.peek()) if (x.key === WAITING) dismissToast(x.id);
});


async function act<T>(fn: () => Promise<T>, again?: () => unknown): Promise<T | undefined> {
  if (busy.value) return undefined;
  busy.value = true;
  actionError.value = null;
  held.unsettled = null;
  try {
    try {
      return await fn();
    } catch (e) {
      // an answer lost on its way: asked again at once, the same request, and the hub answers what it did
      if (!isUnanswered(e)) throw e;
      return await fn();
    }
  } catch (e) {
    // still no answer: neither done nor not done is true yet
    if (isUnanswered(e) && again) {
      actionError.value = t('svc.order.unanswered');
      held.unsettled = again;
    } else {
      actionError.value = failure(e);
    }
    offline.value = unreachable(e);
    return undefined;
  } finally {
    busy.value = false;
    if (held.stale) follow();
  }
}

export const saveOnly = (): Promise<void> => act(async () => {
  const o = await save(saveOnly);
  if (o) sentNote.value = t('svc.order.saved', { number: o.number });
}, () => saveOnly());

/**
 * Sends the order as this screen shows it, saved first; when another screen
 * changed it meanwhile, this screen's change goes onto it and it is sent again.
 */
async function sendShown(then: () => unknown) {
  for (let round = 0; ; round++) {
    const o = await save(then);
    if (!o) return null;
    const base = draft.value!;
    const version = versionHere(o.id);
    try {
      const r = await gated((g) => api.sendOrder(o.id, g.confirmLowStock, version ? { ...g.opts, ifMatch: version } : g.opts));
      return r ? { r, base, elsewhere: false } : null;
    } catch (e) {
      const now = changedSince(e);
      if (!now || round >= 5) throw e;
      if (!rebase(now, then)) return null;
      // another screen sent it meanwhile, this screen's lines with it: that is this send done
      const d = draft.value;
      if (now.status === 'open' && d && !d.dirty && !d.pending && !now.items.some((i) => !i.voidedAt && !i.sentAt)) {
        return { r: { order: now, sentItemIds: [], eightySixed: [], printErrors: [] } as SendResult, base: d, elsewhere: true };
      }
    }
  }
}

/** Sends what is new; `stay` keeps the order on screen (the payment asked for it). */
export const sendNow = (stay = false): Promise<void> => act(async () => {
  const sent = await sendShown(() => sendNow(stay));
  if (!sent) return;
  const { r, base, elsewhere } = sent;
  adopt(r.order, base);
  printErrors.value = r.printErrors;
  const text = t(elsewhere ? 'svc.order.sentElsewhere' : 'svc.order.sent', { n: r.sentItemIds.length, number: r.order.number });
  if (r.eightySixed.length) menuData.refresh().catch(() => undefined);
  if (r.printErrors.length === 0 && r.order.type === 'dine_in' && !stay) {
    // only the latest send is news: one toast, not a stack of them
    toast(text, 'info', undefined, 'order.sent');
    leaveOrder();
  } else {
    sentNote.value = text;
  }
}, () => sendNow(stay));

export const printBill = () => act(async () => {
  const o = await save();
  if (!o) return;
  const bill = o.status === 'open';
  // the hub answers once the printer took the paper or failed: "printing" lasts exactly that long
  sentNote.value = t(bill ? 'svc.order.billPrinting' : 'svc.order.copyPrinting');
  try {
    await api.printReceipt(o.id);
  } catch (e) {
    sentNote.value = null;
    const err = toAppError(e);
    const first = (err.details.printErrors as PrintFailure[] | undefined)?.[0];
    if (err.code !== 'printer_error' || !first) throw e;
    actionError.value = `${printFailureText(first)} ${t(bill ? 'svc.order.billAgain' : 'svc.order.copyAgain')}`;
    return;
  }
  sentNote.value = null;
  toast(t(bill ? 'svc.order.billPrinted' : 'svc.order.copyPrinted'), 'ok', undefined, 'order.bill');
});

export const toPay = () => act(async () => {
  const o = await save();
  if (o) mode.value = { kind: 'pay' };
});

/** Runs a panel's own action on the desk (busy while it runs); the panel shows its error. */
export async function run(fn: () => Promise<void>): Promise<void> {
  if (busy.value) return;
  busy.value = true;
  try { await fn(); } finally { busy.value = false; if (held.stale) follow(); }
}

// ------------------------------------------------------------ following the hub

// Another screen changed this order: shown at once, with this screen's change on top.
function follow() {
  const o = order.value;
  if (!o) return;
  if (busy.value) { held.stale = true; return; }
  held.stale = false;
  api.getOrder(o.id).then((fresh) => {
    if (order.value?.id !== fresh.id || busy.value) return;
    rebase(fresh);
  }, () => {});
}
onEvent('orders', (e) => { if (e.id && e.id === order.value?.id) follow(); });
onResync(follow);

// Kept drafts go with their order: one whose order another screen closed is dropped.
effect(() => {
  const open = openOrdersData.state.value.data;
  if (!open) return;
  const ids = new Set(open.map((o) => o.id));
  const d0 = draft.peek();
  const here = d0 ? keptKey(d0) : null;
  for (const [k, d] of kept.peek()) {
    if (!d.orderId || ids.has(d.orderId) || k === here || d.pending) continue;
    api.getOrder(d.orderId).then((o) => { if (o.status !== 'open') kept.delete(k); }, (e) => { if (e instanceof AppError && e.status === 404) kept.delete(k); });
  }
});

// ------------------------------------------------------------ live quote

// The first change of a burst is quoted at once, from the tap itself (not
// after a render); changes made while a quote is out fold into one more
// quote when it answers, so the total follows the taps without a wait and
// the hub is asked once per answer at most. A cart this order already had
// quoted (a line taken off again, the guests changed) shows that answer
// without asking: it holds until the menu, the stock or the settings change.
/** The unsent lines the shown quote prices, as they were when it was shown. */
export const quotedLines = signal<Entry[]>([]);

const forget = () => held.quote.answers.clear();
for (const topic of ['menu', 'inventory', 'system']) onEvent(topic, forget);
onResync(forget);

export function requote(d: Draft | null = draft.value, again = false) {
  if (d === held.quote.latest && !again) return;
  held.quote.latest = d;
  const open = d?.entries.filter((e) => !e.fixed) ?? [];
  if (!d || !d.dirty || open.length === 0) {
    held.quote.current = held.quote.wanted = null;
    liveQuote.value = null;
    quotedLines.value = [];
    quoteError.value = null;
    return;
  }
  const text = JSON.stringify(open.map(cartLine));
  const known = again ? undefined : held.quote.answers.get(text);
  held.quote.current = text;
  if (known) {
    held.quote.wanted = null;
    show(known);
  } else if (again || text !== held.quote.asking) {
    if (held.quote.asking) held.quote.wanted = text;
    else ask(text);
  } else {
    held.quote.wanted = null;
  }
}

function show(q: Quote) {
  liveQuote.value = q;
  quotedLines.value = held.quote.latest?.entries.filter((e) => !e.fixed) ?? [];
  quoteError.value = null;
}

function ask(text: string) {
  held.quote.asking = text;
  held.quote.wanted = null;
  api.quote(JSON.parse(text) as CartLine[]).then(
    (q) => {
      held.quote.answers.set(text, q);
      if (held.quote.current === text) show(q);
    },
    (e) => { if (held.quote.current === text && !held.quote.wanted) quoteError.value = e; },
  ).finally(() => {
    held.quote.asking = null;
    if (held.quote.wanted) ask(held.quote.wanted);
  });
}

// Back from an outage: the open order is quoted again and the failures of the outage go.
onReconnect(() => {
  forget();
  const d = draft.value;
  if (!d) return;
  if (offline.value) { actionError.value = null; offline.value = false; }
  requote(d, true);
  // the action whose answer was lost is asked again: the hub says what became of it
  const again = held.unsettled;
  held.unsettled = null;
  if (again && !busy.value) again();
  else follow();
});
const offline = signal(false);
const unreachable = (e: unknown) => e instanceof AppError && (e.status === 0 || e.code === 'hub_unreachable');
