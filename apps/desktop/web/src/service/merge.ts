// How this screen's change meets the hub's order: what differs, this
// screen's change laid onto the order as it now stands (and the lines both
// screens changed, each its own way), and what another screen changed, in words.
import { AppError, money, t } from '../app';
import { isolate } from '../ui';
import { draftOf, newKey, sameLine, type Draft, type Entry } from './cart';
import type { Order } from './types';

const sameEntry = (a: Entry, b: Entry) => a.quantity === b.quantity && sameLine(a, b);

/** Whether the draft says something the hub's order does not. */
export function differs(d: Draft, o: Order): boolean {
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
export function merged(d: Draft, was: Order | null, now: Order, clashes: Clash[] = []): Draft {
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
export function withTyped(d: Draft, typed: Entry[]): Draft {
  if (typed.length === 0) return d;
  return { ...d, entries: [...d.entries, ...typed.map((e) => ({ ...e, key: newKey(), itemId: undefined, fixed: false }))], dirty: true };
}

/** A line two screens changed, each its own way: this screen's and the other's (null: taken off). */
export interface Clash { itemId: string; name: string; mine: Entry | null; theirs: Entry | null }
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

/** The order as it stands from a 412: another screen changed it since this one's version. */
export function changedSince(e: unknown): Order | null {
  return e instanceof AppError && e.status === 412 && e.code === 'order_changed' && e.details?.order ? (e.details.order as Order) : null;
}
