// The hub's records that several screens show, each as one live copy per page
// (see live.ts). Screens read these instead of fetching their own.
import { api } from './api';
import { shared } from './live';
import type { StaffTile } from './types';

// ---- The menu ----------------------------------------------------------------

export interface Category { id: string; name: string; color: string; sort: number; stationId: string | null }
export interface TaxRate { id: string; name: string; rateBp: number; isDefault: boolean; sort: number }
export interface ProductSize { id: string; name: string; priceCents: number }
export interface ChoiceOption {
  id: string; name: string; priceDeltaCents: number; isDefault: boolean; available: boolean;
  extraAllowed: boolean; extraPriceCents: number;
}
export interface ChoiceGroup {
  id: string; name: string; minSelect: number; maxSelect: number | null; freeCount: number;
  options: ChoiceOption[];
}
export interface IngredientOption {
  ingredientId: string; name: string; removable: boolean; extraAllowed: boolean; extraPriceCents: number;
}
export interface Product {
  id: string; categoryId: string; name: string; priceCents: number; available: boolean; sort: number;
  sizes: ProductSize[]; choiceGroups: ChoiceGroup[]; ingredientOptions: IngredientOption[];
  taxRateId: string | null; stationId: string | null; sku: string | null; barcode: string | null;
  description: string | null; photoUrl: string | null; photoVersion: number | null;
  recipeId: string | null; tracksInventory: boolean;
}
/** A work area (a kitchen station, the bar): where lines are made. */
export interface WorkArea {
  id: string; name: string; sort: number; isOpen: boolean; isFallback: boolean;
  warnMinutes: number; lateMinutes: number; whenClosed: 'reroute' | 'hide'; printerIds: string[];
}
export interface Menu { categories: Category[]; products: Product[]; taxRates: TaxRate[]; stations: WorkArea[] }

/** The menu: categories, products (with availability), tax rates, work areas. */
export const menuData = shared('menu', () => api.get<Menu>('/menu'), { topics: ['menu'] });
export const useMenu = () => menuData.use();

/** The work areas alone (the kitchen board, the area windows, the back office's list). */
export const workAreasData = shared('workAreas', () => api.get<WorkArea[]>('/stations'), {
  topics: ['menu'],
  filter: (e) => e.entity === 'station',
});
export const useWorkAreas = () => workAreasData.use();

// ---- The floor ---------------------------------------------------------------

export type KitchenStatus = 'new' | 'preparing' | 'ready';
export interface Area { id: string; name: string; sort: number }
export interface Table {
  id: string; areaId: string; name: string; seats: number; sort: number;
  joinedTo: string | null; billPrinted: boolean; kitchenStatus: KitchenStatus | null;
  openOrderId: string | null; openOrderNumber: string | null; openOrderTotalCents: number | null;
}
export interface Floor { areas: Area[]; tables: Table[] }

/** Areas and tables, with each table's open order (so orders change it too). */
export const floorData = shared('floor', () => api.get<Floor>('/floor'), { topics: ['tables', 'orders'] });
export const useFloor = () => floorData.use();

// ---- Open orders -------------------------------------------------------------

export type OrderType = 'dine_in' | 'takeout' | 'delivery';
export type OrderStatus = 'open' | 'paid' | 'voided' | 'merged';
export interface OrderSummary {
  id: string; number: string; type: OrderType; status: OrderStatus;
  tableName: string | null; customerName: string | null; staffName: string | null;
  itemCount: number; totalCents: number; createdAt: number;
  kitchenStatus: KitchenStatus | null; channel: string; scheduledFor: number | null;
}

/** Every open order, newest first as the hub lists them. */
export const openOrdersData = shared('openOrders', () => api.get<OrderSummary[]>('/orders', { status: 'open', limit: 200 }), {
  topics: ['orders'],
});
export const useOpenOrders = () => openOrdersData.use();

// ---- Staff directory ---------------------------------------------------------

/** Who can sign in here: the lock screen's tiles and the service's approvers. */
export const staffDirectoryData = shared(
  'staffDirectory',
  () => api.get<StaffTile[]>('/staff/directory', undefined, { staffSession: null }),
  { topics: ['staff'], anyone: true },
);
export const useStaffDirectory = () => staffDirectoryData.use();

// ---- Settings the screens read ----------------------------------------------

export type StockPolicy = 'allow_negative' | 'warn' | 'block';
export interface InventorySettings {
  enabled: boolean; deductOn: 'sent' | 'paid'; stockPolicy: StockPolicy; auto86: boolean;
  lowStockAlerts: boolean; voidMadeDefault: 'ask' | 'waste' | 'return';
}
export interface ReceiptSettings { header: string; footer: string; autoPrint: boolean }
export interface Settings { inventory: InventorySettings; receipt: ReceiptSettings }

const settingsEntity = new Set(['setting', 'settings']);
/** The stock and receipt settings (what the service screens and the back office read). */
export const settingsData = shared(
  'settings',
  async (): Promise<Settings> => {
    const [inventory, receipt] = await Promise.all([
      api.get<InventorySettings>('/settings/inventory'),
      api.get<ReceiptSettings>('/settings/receipt'),
    ]);
    return { inventory, receipt };
  },
  { topics: ['system', 'inventory'], filter: (e) => settingsEntity.has(e.entity) },
);
export const useSettings = () => settingsData.use();
