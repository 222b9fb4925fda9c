// Shapes of the hub's answers that the service screens read. Money is in
// minor units and always comes from the hub. The records that several
// screens share (menu, floor, open orders, staff, settings) are the frame's.
import type { KitchenStatus, OrderStatus, OrderType, PrintFailure } from '../app';
import type { PluginHealth } from '../app/online-health';
export type {
  Area, Category, ChoiceGroup, ChoiceOption, Floor, IngredientOption, InventorySettings, KitchenStatus, Menu, OrderStatus,
  OrderSummary, OrderType, PrintFailure, Product, ReceiptSettings, StaffTile, Table,
} from '../app';


export type Method = 'cash' | 'card';
export type Change = 'remove' | 'extra';
export type Permission =
  | 'take_orders' | 'take_payments' | 'void_items' | 'refund' | 'apply_discounts' | 'open_drawer'
  | 'open_shift' | 'close_shift' | 'view_own_sales' | 'view_reports' | 'manage_menu'
  | 'manage_inventory' | 'manage_staff' | 'manage_settings' | 'use_kitchen' | 'sell_out_of_stock';

export interface Customer { name?: string | null; phone?: string | null; address?: string | null }
export interface OptionPick { lineId: string; extra?: boolean }
export interface IngredientChange { ingredientId: string; change: Change }

export interface CartLine {
  productId: string;
  quantity: number;
  sizeId?: string | null;
  options?: OptionPick[];
  ingredients?: IngredientChange[];
  notes?: string | null;
}
export interface OrderLineInput extends CartLine { itemId?: string | null }
export interface OrderInput {
  type: OrderType;
  tableId?: string | null;
  covers?: number | null;
  customer?: Customer;
  notes?: string | null;
  lines: OrderLineInput[];
}

export interface QuotedModifier { id: string; name: string; priceDeltaCents: number }
export interface QuotedIngredient { ingredientId: string; name: string; change: Change; priceCents: number }
export interface TaxLine { taxRateId: string; name: string; rateBp: number; taxCents: number }
export interface QuotedLine {
  productId: string; name: string; quantity: number; sizeId?: string | null;
  options: OptionPick[]; changes: IngredientChange[]; modifiers: QuotedModifier[];
  ingredients: QuotedIngredient[]; notes?: string | null;
  unitPriceCents: number; subtotalCents: number; taxCents: number;
}
export interface Quote {
  lines: QuotedLine[]; subtotalCents: number; taxCents: number; totalCents: number;
  taxInclusive: boolean; taxes: TaxLine[];
}

export interface Discount { kind: 'percent' | 'fixed'; value: number; reason: string }
export interface OrderItem extends QuotedLine {
  id: string;
  discount?: Discount | null;
  discountCents: number;
  kitchenStatus?: KitchenStatus | null;
  paid: boolean;
  sentAt?: number | null;
  voidedAt?: number | null;
  voidReason?: string | null;
  stationId?: string | null;
}
export interface Payment {
  id: string; method: Method; amountCents: number; tipCents: number; tenderedCents: number;
  changeCents: number; refundedCents: number; refundableCents: number; itemIds: string[]; createdAt: number;
  staffName?: string | null;
}
export interface Order {
  id: string; number: string; type: OrderType; status: OrderStatus; channel: string;
  /** raised by every change of the order: the version a change is made on */
  revision: number;
  tableId?: string | null; tableName?: string | null; covers?: number | null;
  customer: Customer; notes?: string | null;
  items: OrderItem[]; payments: Payment[];
  discount?: Discount | null; discountCents: number;
  subtotalCents: number; taxCents: number; totalCents: number; taxInclusive: boolean; taxes: TaxLine[];
  paidCents: number; tipCents: number; refundedCents: number; balanceCents: number;
  createdAt: number; updatedAt: number; closedAt?: number | null; scheduledFor?: number | null;
  staffName?: string | null;
}
export interface SendResult { order: Order; sentItemIds: string[]; eightySixed: string[]; printErrors: PrintFailure[] }
export interface PaymentInput {
  method: Method; amountCents?: number | null; itemIds?: string[]; tipCents?: number;
  tenderedCents?: number | null; confirmLowStock?: boolean;
}
export interface Tender {
  balanceCents: number; dueCents: number; shares: { ways: number; shareCents: number }[];
  tips: { percent: number; tipCents: number; totalCents: number }[]; tipCents: number; totalCents: number; suggestedCents: number[]; changeCents: number;
}
export interface PaymentResult extends SendResult { payment: Payment; closed: boolean }
export interface Refund { id: string; amountCents: number; method: Method; reason: string }
export interface Shortage {
  ingredientId: string; name: string; baseUnit: 'g' | 'ml' | 'pc';
  neededMilli: number; onHandMilli: number; policy: string;
}

export interface OverrideGrant { overrideToken: string; expiresAt: number; approverId: string; approverName: string }

export interface Shift {
  id: string; number: number; openedAt: number; openedByName?: string | null;
  openingFloatCents: number; closedAt?: number | null; countedCashCents?: number | null;
  expectedCashCents?: number | null;
}
export interface CashMovement { id: string; kind: 'in' | 'out'; amountCents: number; reason: string; createdAt: number }
export interface CurrentShift { shift?: Shift | null; movements: CashMovement[] }
export interface Drawer {
  openingFloatCents: number; cashSalesCents: number; cashTipsCents: number; cashRefundsCents: number;
  cashInCents: number; cashOutCents: number; expectedCents: number;
  countedCents?: number | null; overShortCents?: number | null;
}
export interface ShiftReport {
  kind: 'x' | 'z' | string; shift: Shift; movements: CashMovement[]; generatedAt: number;
  sales: { orders: number; grossCents: number; discountCents: number; netCents: number; taxCents: number; totalCents: number };
  methods: { method: Method; count: number; amountCents: number; tipCents: number; refundedCents: number; keptCents: number }[];
  drawer: Drawer; tipsCents: number; voids: { items: number; itemsCents: number; orders: number };
}
export interface Ingredient { id: string; name: string; baseUnit: 'g' | 'ml' | 'pc'; onHandMilli: number }

export interface RequestItem { productId: string; name: string; quantity: number; modifiers: string[]; notes?: string | null }
export interface ServiceRequest {
  id: string; kind: 'order' | 'call' | 'bill'; status: 'pending' | 'accepted' | 'dismissed';
  tableId: string; tableName: string; createdAt: number; items: RequestItem[]; lines: CartLine[];
  orderId?: string | null; sent: boolean; note?: string | null; deviceName?: string | null; covers?: number | null;
}
export interface AcceptResult { request: ServiceRequest; order?: Order | null; printErrors: PrintFailure[] }

export interface OnlineLine extends CartLine { name?: string | null }
export interface OnlineOrder {
  id: string; number: number; status: 'pending' | 'accepted' | 'rejected' | 'cancelled';
  customer: Customer; lines: OnlineLine[]; notes?: string | null; totalCents: number;
  pickupAt?: number | null; placedAt: number; receivedAt: number; readyAt?: number | null;
  orderId?: string | null; rejectReason?: string | null;
}
export interface OnlineOrders { enabled: boolean; orders: OnlineOrder[]; service?: PluginHealth | null }
