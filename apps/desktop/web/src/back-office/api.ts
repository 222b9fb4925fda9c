// The back office's records and the typed calls of its screens. Screens never
// call fetch: every request goes through the frame's client.
import type { PluginHealth } from '../app/online-health';
import { api, request, type Device, type Page, type Query, type Role, type Staff } from '../app';

const PAGE = 50;

/** A page of a list the hub reads newest first; the hub says where the next one starts, while there is one. */
async function pageOf<T>(path: string, q: Query): Promise<Page<T, number>> {
  const res = await request<Response>('GET', path, { query: q, raw: true });
  const rows = (await res.json()) as T[];
  const next = res.headers.get('x-next-before');
  return { rows, next: next === null || next === '' ? null : Number(next) };
}
import type { Area, Category, Floor, InventorySettings, Menu, Printer, PrinterKind, Product, ReceiptSettings, StockPolicy, Table, TaxRate, WorkArea } from '../app';

export type { Staff, Device, Role, Area, Category, Floor, InventorySettings, Menu, Product, ReceiptSettings, StockPolicy, Table, TaxRate };
/** A work area: the hub names it a station. */
export type Station = WorkArea;
export type Unit = 'g' | 'ml' | 'pc';


export interface RecipeSizeView { id: string; name: string; costCents: number }
export interface RecipeLineView {
  id: string; ingredientId: string; ingredientName: string; baseUnit: Unit; qtys: number[]; costsCents: number[];
  removable: boolean; extraAllowed: boolean; extraPriceCents: number; extraQtyMilli: number;
}
export interface RecipeOptionView {
  id: string; name: string; label: string | null; ingredientId: string | null; baseUnit: Unit | null; qtys: number[];
  costsCents: number[]; priceDeltaCents: number; isDefault: boolean; extraAllowed: boolean; extraPriceCents: number;
  extraQtyMilli: number;
}
export interface RecipeGroupView {
  id: string; name: string; minSelect: number; maxSelect: number | null; freeCount: number; options: RecipeOptionView[];
}
export interface Recipe {
  id: string; name: string; prepNotes: string | null; sizes: RecipeSizeView[]; lines: RecipeLineView[];
  groups: RecipeGroupView[];
}
export interface SizeCosting {
  sizeId: string; name: string; priceCents: number; costCents: number; netPriceCents: number;
  foodCostBp: number | null; marginCents: number;
}
export interface ProductPage { product: Product; recipe: Recipe; costing: SizeCosting[]; tracksInventory: boolean }

export interface RecipeLineInput {
  id?: string | null; ingredientId: string; qtys: number[]; removable?: boolean; extraAllowed?: boolean;
  extraPriceCents?: number; extraQtyMilli?: number;
}
export interface RecipeOptionInput {
  id?: string | null; label?: string | null; ingredientId?: string | null; qtys?: number[]; priceDeltaCents?: number;
  isDefault?: boolean; extraAllowed?: boolean; extraPriceCents?: number; extraQtyMilli?: number;
}
export interface RecipeGroupInput {
  id?: string | null; name: string; minSelect: number; maxSelect?: number | null; freeCount?: number;
  options: RecipeOptionInput[];
}
export interface ProductPageInput {
  name: string; categoryId: string; taxRateId?: string | null; sku?: string | null; barcode?: string | null;
  description?: string | null; stationId?: string | null; prepNotes?: string | null;
  sizes: { id?: string | null; name?: string }[]; lines?: RecipeLineInput[]; groups?: RecipeGroupInput[];
  pricesCents: number[];
}

export interface Ingredient {
  id: string; name: string; categoryId: string | null; baseUnit: Unit; onHandMilli: number;
  lowStockMilli: number | null; costMicrocents: number; purchaseUnit: string | null;
  purchaseFactorMilli: number | null; auto86: boolean | null; stockPolicy: StockPolicy | null;
}
export interface IngredientCategory { id: string; name: string; color: string; sort: number }
export interface Movement {
  id: string; ingredientId: string; ingredientName: string; baseUnit: Unit; deltaMilli: number; reason: string;
  note: string | null; staffName: string | null; unitCostMicrocents: number | null; orderItemId: string | null;
  createdAt: number;
}


export interface PairingCode {
  code: string; expiresAt: number; addresses: string[]; port: number | null; fingerprint: string | null;
  hubId: string; hubName: string | null;
}
// the printers are the frame's: one read, one live copy, shared with the service screens
export type { Printer, PrinterKind } from '../app';
export interface PrinterInput {
  name: string; kind: PrinterKind; address: string; paperMm?: number; isReceipt?: boolean; opensDrawer?: boolean;
}
export interface BluetoothDevice { id: string; name: string | null; rssi: number | null; likelyPrinter: boolean }

export interface SalesSummary {
  orders: number; grossCents: number; discountCents: number; netCents: number; taxCents: number;
  totalCents: number; averageTicketCents: number;
}
export interface BreakdownLine { label: string; quantity: number; netCents: number }
export interface MethodLine { method: 'cash' | 'card'; count: number; amountCents: number; tipCents: number; refundedCents: number }
export interface Drawer {
  openingFloatCents: number; cashSalesCents: number; cashTipsCents: number; cashRefundsCents: number;
  cashInCents: number; cashOutCents: number; expectedCents: number; countedCents: number | null;
  overShortCents: number | null;
}
export interface ReportBody {
  sales: SalesSummary; methods: MethodLine[]; drawer: Drawer; byCategory: BreakdownLine[];
  byProduct: BreakdownLine[]; byStaff: BreakdownLine[]; byHour: BreakdownLine[]; byDay: BreakdownLine[];
  voids: { items: number; itemsCents: number; orders: number }; tipsCents: number;
}
export interface SalesReport extends ReportBody { from: number; to: number }
export interface ShiftReport extends ReportBody { kind: 'X' | 'Z'; [k: string]: unknown }
export interface Shift {
  id: string; number: number; openedAt: number; openedByName: string | null; openingFloatCents: number;
  closedAt: number | null; closedByName: string | null; expectedCashCents: number | null;
  countedCashCents: number | null; notes: string | null;
}
export interface Dashboard {
  dayStart: number; today: SalesSummary; previous: SalesSummary; byHour: BreakdownLine[];
  previousByHour: BreakdownLine[]; lastDays: BreakdownLine[]; topProducts: BreakdownLine[];
  byCategory: BreakdownLine[]; byStaff: BreakdownLine[]; methods: MethodLine[]; tipsCents: number;
  openOrders: number; openOrdersCents: number; tablesBusy: number; tablesTotal: number;
  pendingRequests: number; voids: { items: number; itemsCents: number; orders: number };
  lowStock: { ingredientId: string; name: string; baseUnit: Unit; onHandMilli: number; lowStockMilli: number | null }[];
  shift: Shift | null;
}
export interface StockReport {
  lines: { ingredientId: string; name: string; category: string | null; baseUnit: Unit; onHandMilli: number;
    valueCents: number; isLow: boolean }[];
  totalValueCents: number;
}
export interface UsageReport {
  from: number; to: number; totalVarianceCents: number;
  lines: { ingredientId: string; name: string; baseUnit: Unit; openingMilli: number; purchasedMilli: number;
    soldMilli: number; wasteMilli: number; voidReturnedMilli: number; closingMilli: number;
    varianceMilli: number; varianceCents: number }[];
}
export interface FoodCostLine {
  productId: string; name: string; sizeName: string | null; categoryName: string; priceCents: number;
  netPriceCents: number; costCents: number; foodCostBp: number | null; marginCents: number; tracksInventory: boolean;
}
export interface AuditEntry {
  id: string; action: string; entity: string | null; entityId: string | null; staffId: string | null;
  staffName: string | null; approvedBy: string | null; approverName: string | null; details: unknown;
  createdAt: number;
}
export interface BackupSettings {
  folder: string | null; schedule: 'off' | 'daily' | 'hourly'; time: string; everyHours: number; keep: number;
}
export interface BackupFile { name: string; path: string; sizeBytes: number; createdAt: number }
export interface BackupOverview {
  settings: BackupSettings; folder: string; lastBackupAt: number | null; lastError: string | null;
  restorePending: boolean; files: BackupFile[];
  /** When a folder that held backups was gone and had to be made again (an unplugged drive). */
  folderRemadeAt?: number | null;
  /** The restore that replaced this data: when, from which file, where the replaced data is kept. */
  lastRestore?: { at: number; file: string; setAside: string; safetyCopy: string | null } | null;
  /** Why backups can't go to the folder now; the files are then not listed. */
  folderProblem?: string | null;
}
export interface PluginInfo {
  id: string; enabled: boolean; connected: boolean; online: boolean;
  pending: { userCode: string; verifyUrl: string; expiresAt: number } | null;
  health?: PluginHealth | null;
}

const id = encodeURIComponent;

export const bo = {
  // menu
  menu: () => api.get<Menu>('/menu'),
  createCategory: (b: { name: string; color?: string | null }) =>
    api.post<Category>('/categories', b),
  updateCategory: (c: string, b: Partial<Omit<Category, 'id'>>) => api.patch<Category>(`/categories/${id(c)}`, b),
  archiveCategory: (c: string) => api.del(`/categories/${id(c)}`),
  productPage: (p: string) => api.get<ProductPage>(`/products/${id(p)}/page`),
  createProductPage: (b: ProductPageInput) =>
    api.post<ProductPage>('/products/page', b),
  saveProductPage: (p: string, b: ProductPageInput) => api.put<ProductPage>(`/products/${id(p)}/page`, b),
  duplicateProduct: (p: string) => api.post<ProductPage>(`/products/${id(p)}/duplicate`),
  updateProduct: (p: string, b: { available: boolean } | { priceCents: number }) =>
    api.patch<Product>(`/products/${id(p)}`, b),
  archiveProduct: (p: string) => api.del(`/products/${id(p)}`),
  setPhoto: (p: string, file: Blob) =>
    request<Product>('PUT', `/products/${id(p)}/photo`, { body: file, contentType: file.type || 'application/octet-stream' }),
  removePhoto: (p: string) => api.del<Product>(`/products/${id(p)}/photo`),
  createTaxRate: (b: { name: string; rateBp: number; isDefault?: boolean }) =>
    api.post<TaxRate>('/tax-rates', b),
  updateTaxRate: (r: string, b: Partial<Omit<TaxRate, 'id'>>) => api.patch<TaxRate>(`/tax-rates/${id(r)}`, b),
  archiveTaxRate: (r: string) => api.del(`/tax-rates/${id(r)}`),

  // staff
  staff: () => api.get<Staff[]>('/staff'),
  createStaff: (b: { name: string; pin: string; role: Role; stationId?: string | null }) =>
    api.post<Staff>('/staff', b),
  updateStaff: (s: string, b: { name?: string; pin?: string; role?: Role; stationId?: string | null; active?: boolean }) =>
    api.patch<Staff>(`/staff/${id(s)}`, b),
  archiveStaff: (s: string) => api.del(`/staff/${id(s)}`),

  // work areas
  stations: () => api.get<Station[]>('/stations'),
  createStation: (b: { name: string; printerIds?: string[]; whenClosed?: string }) =>
    api.post<Station>('/stations', b),
  updateStation: (s: string, b: Partial<Omit<Station, 'id' | 'isOpen'>>) => api.patch<Station>(`/stations/${id(s)}`, b),
  archiveStation: (s: string) => api.del(`/stations/${id(s)}`),
  openStation: (s: string) => api.post<Station>(`/stations/${id(s)}/open`),
  closeStation: (s: string) => api.post<Station>(`/stations/${id(s)}/close`),

  // floor
  floor: () => api.get<Floor>('/floor'),
  createArea: (b: { name: string; sort?: number | null }) => api.post<Area>('/areas', b),
  updateArea: (a: string, b: { name: string; sort?: number | null }) => api.patch<Area>(`/areas/${id(a)}`, b),
  archiveArea: (a: string) => api.del(`/areas/${id(a)}`),
  createTable: (b: { areaId: string; name: string; seats?: number; sort?: number | null }) =>
    api.post<Table>('/tables', b),
  updateTable: (t: string, b: { areaId: string; name: string; seats?: number; sort?: number | null }) =>
    api.patch<Table>(`/tables/${id(t)}`, b),
  archiveTable: (t: string) => api.del(`/tables/${id(t)}`),

  // devices
  devices: () => api.get<Device[]>('/devices'),
  pairingCode: () => api.post<PairingCode>('/devices/pairing-code'),
  cancelPairingCode: () => api.del('/devices/pairing-code'),
  updateDevice: (d: string, b: { name?: string; tableId?: string | null; orderMode?: 'confirm' | 'kitchen' }) =>
    api.patch<Device>(`/devices/${id(d)}`, b),
  revokeDevice: (d: string) => api.del(`/devices/${id(d)}`),

  // printers
  printerStatus: () => api.get<{ id: string; online: boolean; problem?: string | null }[]>('/printers/status'),
  createPrinter: (b: PrinterInput) => api.post<Printer>('/printers', b),
  updatePrinter: (p: string, b: PrinterInput) => api.put<Printer>(`/printers/${id(p)}`, b),
  archivePrinter: (p: string) => api.del(`/printers/${id(p)}`),
  scanBluetooth: () => api.get<BluetoothDevice[]>('/printers/bluetooth'),
  /** null: printed and confirmed; a printer: sent, but it never answers status requests */
  testPrinter: (p: string) => api.post<Printer | null>(`/printers/${id(p)}/test`),
  receiptSettings: () => api.get<ReceiptSettings>('/settings/receipt'),
  saveReceiptSettings: (b: ReceiptSettings) => api.put<ReceiptSettings>('/settings/receipt', b),

  // inventory
  inventorySettings: () => api.get<InventorySettings>('/settings/inventory'),
  updateInventorySettings: (b: Partial<InventorySettings>) => api.patch<InventorySettings>('/settings/inventory', b),
  ingredients: () => api.get<Ingredient[]>('/ingredients'),
  createIngredient: (b: Record<string, unknown>) =>
    api.post<Ingredient>('/ingredients', b),
  updateIngredient: (i: string, b: Record<string, unknown>) => api.patch<Ingredient>(`/ingredients/${id(i)}`, b),
  archiveIngredient: (i: string) => api.del(`/ingredients/${id(i)}`),
  ingredientCategories: () => api.get<IngredientCategory[]>('/ingredient-categories'),
  createIngredientCategory: (b: { name: string; color?: string | null }) =>
    api.post<IngredientCategory>('/ingredient-categories', b),
  updateIngredientCategory: (c: string, b: { name?: string; color?: string | null }) =>
    api.patch<IngredientCategory>(`/ingredient-categories/${id(c)}`, b),
  archiveIngredientCategory: (c: string) => api.del(`/ingredient-categories/${id(c)}`),
  purchase: (b: { lines: { ingredientId: string; qtyMilli: number; totalCostCents?: number | null }[]; note?: string | null }) =>
    api.post<Ingredient[]>('/inventory/purchases', b),
  count: (b: { lines: { ingredientId: string; countedMilli: number }[]; note?: string | null }) =>
    api.post<Ingredient[]>('/inventory/counts', b),
  waste: (b: { lines: { ingredientId: string; qtyMilli: number }[]; reason: string }) =>
    api.post<Ingredient[]>('/inventory/waste', b),
  movements: (q: { before?: number; ingredientId?: string }) =>
    pageOf<Movement>('/inventory/movements', { limit: PAGE, ...q }),

  // reports
  dashboard: () => api.get<Dashboard>('/reports/dashboard'),
  sales: (from: number, to: number) => api.get<SalesReport>('/reports/sales', { from, to }),
  exportSales: (from: number, to: number, kind: string) =>
    request<Response>('GET', '/reports/sales/export', { query: { from, to, kind }, raw: true }),
  stock: () => api.get<StockReport>('/reports/inventory/stock'),
  usage: (from: number, to: number) => api.get<UsageReport>('/reports/inventory/usage', { from, to }),
  foodCost: () => api.get<FoodCostLine[]>('/reports/food-cost'),
  shifts: (limit = 30) => api.get<Shift[]>('/shifts', { limit }),
  shiftReport: (s: string) => api.get<ShiftReport>(`/shifts/${id(s)}/report`),
  printShiftReport: (s: string) => api.post<void>(`/shifts/${id(s)}/report/print`),

  // activity, backups, plugins
  audit: (before?: number) => pageOf<AuditEntry>('/audit', { limit: PAGE, before }),
  backups: () => api.get<BackupOverview>('/backups'),
  createBackup: () => api.post<BackupFile>('/backups'),
  saveBackupSettings: (b: BackupSettings) => api.put<BackupOverview>('/settings/backup', b),
  restoreBackup: (file: string) => api.post<{ restaurant: string | null; restartRequired: boolean }>('/backups/restore', { file }),
  plugins: () => api.get<PluginInfo[]>('/plugins'),
  updatePlugin: (p: string, enabled: boolean) => api.patch<PluginInfo>(`/plugins/${id(p)}`, { enabled }),
  connectPlugin: (p: string) => api.post<PluginInfo['pending']>(`/plugins/${id(p)}/connect`),
  cancelPluginConnect: (p: string) => api.del(`/plugins/${id(p)}/connect`),
  disconnectPlugin: (p: string) => api.post<PluginInfo>(`/plugins/${id(p)}/disconnect`),
};
