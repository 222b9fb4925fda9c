// What the service screens show, kept in signals that the hub's answers and
// the realtime feed fill.
import { computed, signal } from '@preact/signals';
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
export const menu = signal<Menu | null>(null);
export const inventory = signal<InventorySettings>({});
export const receipt = signal<ReceiptSettings>({});
export const shift = signal<CurrentShift | null>(null);
export const directory = signal<StaffTile[]>([]);
export const loadError = signal<unknown>(null);

/** The order being taken: the draft (what was typed), the hub's order, the live quote. */
export const draft = signal<Draft | null>(null);
export const order = signal<Order | null>(null);
export const liveQuote = signal<Quote | null>(null);
export const quoteError = signal<unknown>(null);
/** Unsaved drafts kept by table or order, so leaving a screen loses nothing. */
const keptDrafts = new Map<string, Draft>();
export const keptCount = signal(0);
export const kept = {
  get: (k: string) => keptDrafts.get(k),
  has: (k: string) => { void keptCount.value; return keptDrafts.has(k); },
  set: (k: string, d: Draft) => { keptDrafts.set(k, d); keptCount.value = keptDrafts.size; },
  delete: (k: string) => { keptDrafts.delete(k); keptCount.value = keptDrafts.size; },
};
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
export const refreshMenu = () => load(api.getMenu, (v) => (menu.value = v));

export async function refreshAll() {
  await Promise.all([
    refreshFloor(), refreshOnline(), refreshShift(), refreshMenu(),
    load(api.inventorySettings, (v) => (inventory.value = v)),
    load(api.receiptSettings, (v) => (receipt.value = v)),
    load(api.staffDirectory, (v) => (directory.value = v)),
  ]);
}
