// The hub operations the service screens use, typed. Every write goes
// through the frame's client, which holds the idempotency key of a request
// until its body changes or the screen decides to retry.
import { call, type CallOptions } from './frame';
import type {
  AcceptResult, CurrentShift, Floor, Ingredient, InventorySettings, Menu, OnlineOrders, Order, OrderInput,
  OrderSummary, OverrideGrant, PaymentInput, PaymentResult, Permission, Quote, CartLine, ReceiptSettings, Refund,
  SendResult, ServiceRequest, Shift, ShiftReport, StaffTile, Table,
} from './types';

const id = encodeURIComponent;

export const getFloor = () => call<Floor>('GET', '/floor');
export const listOrders = (status: 'open' | 'paid', limit = 100) =>
  call<OrderSummary[]>('GET', `/orders?status=${status}&limit=${limit}`);
export const getOrder = (orderId: string) => call<Order>('GET', `/orders/${id(orderId)}`);
export const getMenu = () => call<Menu>('GET', '/menu');
export const inventorySettings = () => call<InventorySettings>('GET', '/settings/inventory');
export const receiptSettings = () => call<ReceiptSettings>('GET', '/settings/receipt');
export const staffDirectory = () => call<StaffTile[]>('GET', '/staff/directory');
export const listPrinters = () => call<{ id: string; isReceipt?: boolean }[]>('GET', '/printers');

export const quote = (lines: CartLine[]) => call<Quote>('POST', '/orders/quote', { lines });
export const createOrder = (input: OrderInput, o?: CallOptions) => call<Order>('POST', '/orders', input, o);
export const updateOrder = (orderId: string, input: OrderInput, o?: CallOptions) =>
  call<Order>('PUT', `/orders/${id(orderId)}`, input, o);
export const mergeOrder = (intoId: string, fromOrderId: string, o?: CallOptions) =>
  call<Order>('POST', `/orders/${id(intoId)}/merge`, { fromOrderId }, o);
export const sendOrder = (orderId: string, confirmLowStock: boolean, o?: CallOptions) =>
  call<SendResult>('POST', `/orders/${id(orderId)}/send`, confirmLowStock ? { confirmLowStock } : {}, o);
export const payOrder = (orderId: string, input: PaymentInput, o?: CallOptions) =>
  call<PaymentResult>('POST', `/orders/${id(orderId)}/payments`, input, o);
export const printReceipt = (orderId: string) => call<null>('POST', `/orders/${id(orderId)}/receipt`);

export const discountOrder = (orderId: string, body: { itemId?: string; kind: 'percent' | 'fixed'; value: number; reason: string }, o?: CallOptions) =>
  call<Order>('POST', `/orders/${id(orderId)}/discounts`, body, o);
export const voidItem = (orderId: string, itemId: string, body: { reason: string; wasMade?: boolean }, o?: CallOptions) =>
  call<Order>('POST', `/orders/${id(orderId)}/items/${id(itemId)}/void`, body, o);
export const voidOrder = (orderId: string, body: { reason: string; wasMade?: boolean }, o?: CallOptions) =>
  call<Order>('POST', `/orders/${id(orderId)}/void`, body, o);
export const refundPayment = (paymentId: string, body: { amountCents?: number; reason: string }, o?: CallOptions) =>
  call<{ refund: Refund; order: Order }>('POST', `/payments/${id(paymentId)}/refunds`, body, o);

export const requestOverride = (approverId: string, pin: string, permission: Permission) =>
  call<OverrideGrant>('POST', '/overrides', { approverId, pin, permission });

export const joinTable = (hostId: string, tableId: string) =>
  call<Table>('POST', `/tables/${id(hostId)}/join`, { tableId });
export const splitTable = (tableId: string) => call<null>('POST', `/tables/${id(tableId)}/split`);
export const setAvailable = (productId: string, available: boolean) =>
  call<unknown>('PATCH', `/products/${id(productId)}`, { available });

export const currentShift = () => call<CurrentShift>('GET', '/shifts/current');
export const openShift = (openingFloatCents: number, o?: CallOptions) => call<Shift>('POST', '/shifts', { openingFloatCents }, o);
export const cashMovement = (shiftId: string, kind: 'in' | 'out', amountCents: number, reason: string, o?: CallOptions) =>
  call<unknown>('POST', `/shifts/${id(shiftId)}/cash-movements`, { kind, amountCents, reason }, o);
export const shiftReport = (shiftId: string, o?: CallOptions) => call<ShiftReport>('GET', `/shifts/${id(shiftId)}/report`, undefined, o);
export const printShiftReport = (shiftId: string) => call<null>('POST', `/shifts/${id(shiftId)}/report/print`);
export const closeShift = (shiftId: string, body: { countedCashCents: number; notes?: string; ingredientCounts?: { ingredientId: string; countedMilli: number }[] }, o?: CallOptions) =>
  call<ShiftReport>('POST', `/shifts/${id(shiftId)}/close`, body, o);
export const openDrawer = (o?: CallOptions) => call<null>('POST', '/drawer/open', {}, o);
export const listIngredients = () => call<Ingredient[]>('GET', '/ingredients');

export const listRequests = () => call<ServiceRequest[]>('GET', '/service-requests?status=pending');
export const createRequest = (tableId: string, kind: 'call' | 'bill', o?: CallOptions) =>
  call<ServiceRequest>('POST', '/service-requests', { tableId, kind }, o);
export const acceptRequest = (requestId: string, confirmLowStock: boolean, o?: CallOptions) =>
  call<AcceptResult>('POST', `/service-requests/${id(requestId)}/accept`, confirmLowStock ? { confirmLowStock } : {}, o);
export const dismissRequest = (requestId: string) =>
  call<ServiceRequest>('POST', `/service-requests/${id(requestId)}/dismiss`);

export const listOnline = () => call<OnlineOrders>('GET', '/online-orders');
export const acceptOnline = (orderId: string, body: { readyAt?: number; force?: boolean }, o?: CallOptions) =>
  call<unknown>('POST', `/online-orders/${id(orderId)}/accept`, body, o);
export const rejectOnline = (orderId: string, reason: string, o?: CallOptions) =>
  call<unknown>('POST', `/online-orders/${id(orderId)}/reject`, { reason }, o);
