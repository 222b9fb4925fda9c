// The hub operations the service screens use, typed, on the frame's client:
// it gives every write its idempotency key (an identical request resent after
// a lost answer keeps it, any other gets a new one), so nothing here holds keys.
import { api, type RequestOptions } from '../app';
import type {
  AcceptResult, CurrentShift, Ingredient, OnlineOrders, Order, OrderInput, OrderSummary, OverrideGrant,
  PaymentInput, PaymentResult, Permission, Tender, Quote, CartLine, Refund, SendResult, ServiceRequest, Shift, ShiftReport, Table,
} from './types';

const id = encodeURIComponent;
/** What an action may carry on its retry: a manager's approval. */
export type Opts = Pick<RequestOptions, 'overrideToken' | 'idempotencyKey' | 'ifMatch'>;
/** The version of an order a change is made on, for `ifMatch`. */
export const versionOf = (o: { revision: number }) => `"${o.revision}"`;

export const listOrders = (status: 'open' | 'paid', limit = 100) => api.get<OrderSummary[]>('/orders', { status, limit });
export const getOrder = (orderId: string) => api.get<Order>(`/orders/${id(orderId)}`);

export const quote = (lines: CartLine[]) => api.post<Quote>('/orders/quote', { lines });
export const createOrder = (input: OrderInput, o?: Opts) => api.post<Order>('/orders', input, o);
export const updateOrder = (orderId: string, input: OrderInput, o?: Opts) => api.put<Order>(`/orders/${id(orderId)}`, input, o);
export const mergeOrder = (intoId: string, fromOrderId: string) => api.post<Order>(`/orders/${id(intoId)}/merge`, { fromOrderId });
export const sendOrder = (orderId: string, confirmLowStock: boolean, o?: Opts) =>
  api.post<SendResult>(`/orders/${id(orderId)}/send`, confirmLowStock ? { confirmLowStock } : {}, o);
export const payOrder = (orderId: string, input: PaymentInput, o?: Opts) => api.post<PaymentResult>(`/orders/${id(orderId)}/payments`, input, o);
/** The figures of a tender before it is taken: shares, tips, the total with the tip, cash to suggest. */
export const tender = (orderId: string, body: { amountCents?: number; itemIds?: string[]; tipCents?: number; ways?: number; tenderedCents?: number }) =>
  api.post<Tender>(`/orders/${id(orderId)}/tender`, body);
export const printReceipt = (orderId: string) => api.post<null>(`/orders/${id(orderId)}/receipt`);

export const discountOrder = (orderId: string, body: { itemId?: string; kind: 'percent' | 'fixed'; value: number; reason: string }, o?: Opts) =>
  api.post<Order>(`/orders/${id(orderId)}/discounts`, body, o);
export const voidItem = (orderId: string, itemId: string, body: { reason: string; wasMade?: boolean }, o?: Opts) =>
  api.post<Order>(`/orders/${id(orderId)}/items/${id(itemId)}/void`, body, o);
export const voidOrder = (orderId: string, body: { reason: string; wasMade?: boolean }, o?: Opts) =>
  api.post<Order>(`/orders/${id(orderId)}/void`, body, o);
export const refundPayment = (paymentId: string, body: { amountCents?: number; reason: string }, o?: Opts) =>
  api.post<{ refund: Refund; order: Order }>(`/payments/${id(paymentId)}/refunds`, body, o);

export const requestOverride = (approverId: string, pin: string, permission: Permission) =>
  api.post<OverrideGrant>('/overrides', { approverId, pin, permission });

export const joinTable = (hostId: string, tableId: string) => api.post<Table>(`/tables/${id(hostId)}/join`, { tableId });
export const splitTable = (tableId: string) => api.post<null>(`/tables/${id(tableId)}/split`);
export const setAvailable = (productId: string, available: boolean) => api.patch<unknown>(`/products/${id(productId)}`, { available });

export const currentShift = () => api.get<CurrentShift>('/shifts/current');
export const openShift = (openingFloatCents: number) => api.post<Shift>('/shifts', { openingFloatCents });
export const cashMovement = (shiftId: string, kind: 'in' | 'out', amountCents: number, reason: string) =>
  api.post<unknown>(`/shifts/${id(shiftId)}/cash-movements`, { kind, amountCents, reason });
export const shiftReport = (shiftId: string, o?: Opts) => api.get<ShiftReport>(`/shifts/${id(shiftId)}/report`, undefined, o);
export const printShiftReport = (shiftId: string, o?: Opts) => api.post<null>(`/shifts/${id(shiftId)}/report/print`, undefined, o);
export const closeShift = (shiftId: string, body: { countedCashCents: number; notes?: string; ingredientCounts?: { ingredientId: string; countedMilli: number }[] }, o?: Opts) =>
  api.post<ShiftReport>(`/shifts/${id(shiftId)}/close`, body, o);
export const openDrawer = (o?: Opts) => api.post<null>('/drawer/open', {}, o);
export const listIngredients = () => api.get<Ingredient[]>('/ingredients');

export const listRequests = () => api.get<ServiceRequest[]>('/service-requests', { status: 'pending' });
export const createRequest = (tableId: string, kind: 'call' | 'bill') => api.post<ServiceRequest>('/service-requests', { tableId, kind });
export const acceptRequest = (requestId: string, confirmLowStock: boolean, o?: Opts) =>
  api.post<AcceptResult>(`/service-requests/${id(requestId)}/accept`, confirmLowStock ? { confirmLowStock } : {}, o);
export const dismissRequest = (requestId: string) => api.post<ServiceRequest>(`/service-requests/${id(requestId)}/dismiss`);

export const listOnline = () => api.get<OnlineOrders>('/online-orders');
export const acceptOnline = (orderId: string, body: { readyAt?: number; force?: boolean }) =>
  api.post<unknown>(`/online-orders/${id(orderId)}/accept`, body);
export const rejectOnline = (orderId: string, reason: string) => api.post<unknown>(`/online-orders/${id(orderId)}/reject`, { reason });
