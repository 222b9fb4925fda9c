// What the service screens hold besides the frame's shared data: the order
// being taken, the drafts kept until they are sent, and the live copies of
// the guests' requests and the online pre-orders (the top bar, the floor and
// the inboxes show them).
import { signal } from '@preact/signals';
import { shared } from '../app';
import * as api from './api';
import type { Draft } from './cart';
import type { OnlineOrders, Order, Quote } from './types';

/** Pending guest requests: calls, bills, orders from table tablets. */
export const requestsData = shared('serviceRequests', api.listRequests, { topics: ['service', 'orders', 'tables'] });
export const useRequests = () => requestsData.use();
/** The online pre-orders, and whether the plugin is on. */
export const onlineData = shared('onlineOrders', api.listOnline, { topics: ['orders', 'service', 'system'] });
export const useOnline = () => onlineData.use();
const noOnline: OnlineOrders = { enabled: false, orders: [] };
/** The pre-orders as they are now (in a component: followed). */
export const online = () => onlineData.state.value.data ?? noOnline;

/** The order being taken: the draft (what was typed), the hub's order, the live quote. */
export const draft = signal<Draft | null>(null);
export const order = signal<Order | null>(null);
export const liveQuote = signal<Quote | null>(null);
export const quoteError = signal<unknown>(null);
/**
 * Unsent drafts kept by table or order until they are sent or discarded, in
 * the page's storage: leaving the screen, a lock or a restart loses nothing.
 */
const STORE = 'tavlo.service.drafts';
function restore(): Map<string, Draft> {
  try {
    const raw = localStorage.getItem(STORE);
    const list = raw ? (JSON.parse(raw) as [string, Draft][]) : [];
    return new Map(Array.isArray(list) ? list.filter((x) => Array.isArray(x) && x[1] && Array.isArray(x[1].entries)) : []);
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
    if (keptDrafts.size) localStorage.setItem(STORE, JSON.stringify([...keptDrafts]));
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
