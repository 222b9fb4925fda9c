// What the service screens hold besides the frame's shared data and the
// desk: the drafts kept until they are sent, and the live copies of the
// guests' requests and the online pre-orders (the top bar, the floor and the
// inboxes show them).
import { signal } from '@preact/signals';
import { shared } from '../app';
import * as api from './api';
import type { Draft } from './cart';
import type { OnlineOrders } from './types';

/** Pending guest requests: calls, bills, orders from table tablets. */
export const requestsData = shared('serviceRequests', api.listRequests, { topics: ['service', 'orders', 'tables'] });
export const useRequests = () => requestsData.use();
/** The online pre-orders, and whether the plugin is on. */
export const onlineData = shared('onlineOrders', api.listOnline, { topics: ['orders', 'service', 'system'] });
export const useOnline = () => onlineData.use();
const noOnline: OnlineOrders = { enabled: false, orders: [] };
/** The pre-orders as they are now (in a component: followed). */
export const online = () => onlineData.state.value.data ?? noOnline;

/**
 * Unsent drafts kept by table or order until they are sent or discarded, in
 * the page's storage: leaving the screen, a lock or a restart loses nothing.
 */
const STORE = 'tavlo.service.drafts';
/**
 * The form drafts are kept in: 2 since every whole-order write has its own
 * key. A write kept by a page of before (no stamp) has none, so nobody can
 * tell whether it was made: its change goes onto the order as it stands, as
 * any change made on an older version.
 */
const STAMP = 2;
function restore(): Map<string, Draft> {
  try {
    const raw = localStorage.getItem(STORE);
    const read = raw ? (JSON.parse(raw) as unknown) : null;
    const stamped = !!read && !Array.isArray(read) && (read as { v?: unknown }).v === STAMP;
    const list = (stamped ? (read as { drafts: unknown }).drafts : read) as [string, Draft][] | null;
    const ok = Array.isArray(list) ? list.filter((x) => Array.isArray(x) && x[1] && Array.isArray(x[1].entries)) : [];
    if (!stamped) {
      for (const [, d] of ok) {
        const p = d.pending;
        if (p && p.orderId && !p.key) Object.assign(d, { pending: null, dirty: true, orderBase: p.on ?? d.orderBase ?? null });
      }
    }
    return new Map(ok);
  } catch {
    return new Map();
  }
}
const keptDrafts = restore();
export const keptCount = signal(keptDrafts.size);
// Written once the tap's work is done, not in it (a tap rewrote every kept
// draft before its quote went); a page going away writes at once.
let writing: ReturnType<typeof setTimeout> | null = null;
function write() {
  if (writing) clearTimeout(writing);
  writing = null;
  try {
    if (keptDrafts.size) localStorage.setItem(STORE, JSON.stringify({ v: STAMP, drafts: [...keptDrafts] }));
    else localStorage.removeItem(STORE);
  } catch {
    // storage full or refused: the drafts stay in this page
  }
}
function persist() {
  keptCount.value = keptDrafts.size;
  writing ??= setTimeout(write, 0);
}
addEventListener('pagehide', () => writing && write());
document.addEventListener('visibilitychange', () => document.visibilityState === 'hidden' && writing && write());
export const kept = {
  get: (k: string) => keptDrafts.get(k),
  has: (k: string) => { void keptCount.value; return keptDrafts.has(k); },
  all: () => { void keptCount.value; return [...keptDrafts.entries()]; },
  /** the same, not followed */
  peek: () => [...keptDrafts.entries()],
  set: (k: string, d: Draft) => { keptDrafts.set(k, d); persist(); },
  delete: (k: string) => { if (keptDrafts.delete(k)) persist(); },
};
/** Lines typed and not yet with the hub. */
export const unsentLines = (d: Draft) => d.dirty && d.entries.some((e) => !e.fixed);
export const keptKey = (d: Draft) => d.orderId ?? (d.tableId ? `table:${d.tableId}` : 'takeout');
