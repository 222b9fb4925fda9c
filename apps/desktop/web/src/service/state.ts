// What the service screens show, kept in signals that the hub's answers and
// the realtime feed fill.
import { computed, signal } from '@preact/signals';
import { menuData } from '../app';
import * as api from './api';
import type { Draft } from './cart';
import type {
  CurrentShift, Floor, InventorySettings, Menu, OnlineOrders, Order, OrderSummary, Quote, ReceiptSettings,
  ServiceRequest, StaffTile,
} from './types';

export const floor = signal<Floor | null>(null);
export const openOrders = signal<OrderSummary[]>([]);
export const paidOrders = signal<OrderSummary[]>([]);
export const requests = signal<ServiceRequest[]>([]);
export const online = signal<OnlineOrders>({ enabled: false, orders: [] });
/** The menu is the frame's one live copy, shared with every screen (a dish made in the back office shows here at once). */
export const menu = computed(() => (menuData.state.value.data as unknown as Menu | undefined) ?? null);
export const inventory = signal<InventorySettings>({});
export const receipt = signal<ReceiptSettings>({});
/** A receipt printer is set up: the one marked so, or the only printer there is. */
export const receiptPrinter = signal(false);
export const shift = signal<CurrentShift | null>(null);
export const directory = signal<StaffTile[]>([]);
export const loadError = signal<unknown>(null);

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
function persist() {
  keptCount.value = keptDrafts.size;
  try {
    if (keptDrafts.size) localStorage.setItem(STORE, JSON.stringify([...keptDrafts]));
    else localStorage.removeItem(STORE);
  } catch {
    // storage full or refused: the drafts stay in this page
  }
}
export const kept = {
  get: (k: string) => keptDrafts.get(k),
  has: (k: string) => { void keptCount.value; return keptDrafts.has(k); },
  all: () => { void keptCount.value; return [...keptDrafts.entries()]; },
  set: (k: string, d: Draft) => { keptDrafts.set(k, d); persist(); },
  delete: (k: string) => { if (keptDrafts.delete(k)) persist(); },
};
/** Lines typed and not yet with the hub. */
export const unsentLines = (d: Draft) => d.dirty && d.entries.some((e) => !e.fixed);
export const keptKey = (d: Draft) => d.orderId ?? (d.tableId ? `table:${d.tableId}` : 'takeout');

export const pendingOnline = computed(() => online.value.orders.filter((o) => o.status === 'pending').length);

async function load<T>(fn: () => Promise<T>, set: (v: T) => void) {
  try { set(await fn()); loadError.value = null; } catch (e) { loadError.value = e; }
}

export const refreshFloor = () => Promise.all([
  load(api.getFloor, (v) => (floor.value = v)),
  load(() => api.listOrders('open'), (v) => (openOrders.value = v)),
  load(api.listRequests, (v) => (requests.value = v)),
]);
export const refreshPaid = () => load(() => api.listOrders('paid', 50), (v) => (paidOrders.value = v));
export const refreshRequests = () => load(api.listRequests, (v) => (requests.value = v));
export const refreshOnline = () => load(api.listOnline, (v) => (online.value = v));
export const refreshShift = () => load(api.currentShift, (v) => (shift.value = v));
export const refreshMenu = () => menuData.refresh().then(() => { loadError.value = null; }, (e) => { loadError.value = e; });

export async function refreshAll() {
  await Promise.all([
    refreshFloor(), refreshOnline(), refreshShift(), refreshMenu(),
    load(api.inventorySettings, (v) => (inventory.value = v)),
    load(api.receiptSettings, (v) => (receipt.value = v)),
    load(api.listPrinters, (v) => (receiptPrinter.value = v.some((p) => p.isReceipt) || v.length === 1)),
    load(api.staffDirectory, (v) => (directory.value = v)),
  ]);
}
