// The cart being built at the register: what was entered, never what it
// costs (prices come from the hub's quote or order).
import type { CartLine, ChoiceGroup, IngredientChange, Order, OrderInput, OrderLineInput, OrderType, OptionPick, Product } from './types';

/** A write of this draft whose answer never came: sent again as it was before anything else. */
export interface Pending {
  body: OrderInput;
  /** the order it updates; none for a create */
  orderId: string | null;
  /** the write's own idempotency key, a create's or a PUT's (none: a PUT kept by a page of before PUTs had keys) */
  key: string | null;
  /** the entries the write carried */
  keys: string[];
  /** the version of the order the update was made on (none: a create) */
  ifMatch?: string | null;
  /** that order: the base of this screen's change once the update is refused (kept without a key: what shows whether it was made) */
  on?: Order | null;
}

export interface Entry {
  key: string;
  /** the order line this entry stands for, once saved */
  itemId?: string;
  /** sent to the kitchen or paid: the hub keeps it as it is */
  fixed: boolean;
  productId: string;
  quantity: number;
  sizeId: string | null;
  options: OptionPick[];
  ingredients: IngredientChange[];
  notes: string;
}

export interface Draft {
  orderId: string | null;
  type: OrderType;
  tableId: string | null;
  covers: number | null;
  customerName: string;
  notes: string;
  entries: Entry[];
  /** something differs from what the hub holds */
  dirty: boolean;
  pending?: Pending | null;
  /** "Send to kitchen" was pressed and the hub has not answered it yet: it goes once it answers */
  sending?: boolean;
  /** in a kept draft: the hub's order its change was made on */
  orderBase?: Order | null;
}

// unique across restarts too: kept drafts come back from the page's storage
const run = Date.now().toString(36);
let seq = 0;
export const newKey = () => `e${run}.${++seq}`;

export function defaultPicks(p: Product): OptionPick[] {
  const picks: OptionPick[] = [];
  for (const g of p.choiceGroups)
    for (const o of g.options) if (o.isDefault && o.available) picks.push({ lineId: o.id });
  return picks;
}

/** The product can go into the cart with one tap: nothing must be chosen. */
export function quickAdd(p: Product): boolean {
  if (p.sizes.length > 1) return false;
  return p.choiceGroups.every((g) => missingPicks(g, defaultPicks(p)) === 0);
}

export function picksIn(g: ChoiceGroup, picks: OptionPick[]): number {
  const ids = new Set(g.options.map((o) => o.id));
  return picks.filter((pk) => ids.has(pk.lineId)).length;
}

/** How many more picks the group needs before the line is valid. */
export function missingPicks(g: ChoiceGroup, picks: OptionPick[]): number {
  return Math.max(0, g.minSelect - picksIn(g, picks));
}

export function groupFull(g: ChoiceGroup, picks: OptionPick[]): boolean {
  return g.maxSelect != null && picksIn(g, picks) >= g.maxSelect;
}

/** Toggle an option: a group that takes one pick swaps it, others add until full. */
export function togglePick(g: ChoiceGroup, picks: OptionPick[], optionId: string): OptionPick[] {
  if (picks.some((p) => p.lineId === optionId)) return picks.filter((p) => p.lineId !== optionId);
  if (g.maxSelect === 1) {
    const ids = new Set(g.options.map((o) => o.id));
    return [...picks.filter((p) => !ids.has(p.lineId)), { lineId: optionId }];
  }
  if (groupFull(g, picks)) return picks;
  return [...picks, { lineId: optionId }];
}

export function entryFor(p: Product): Entry {
  return {
    key: newKey(), fixed: false, productId: p.id, quantity: 1,
    sizeId: p.sizes.length > 0 ? p.sizes[0].id : null,
    options: defaultPicks(p), ingredients: [], notes: '',
  };
}

export function cartLine(e: Entry): CartLine {
  const line: CartLine = { productId: e.productId, quantity: e.quantity };
  if (e.sizeId) line.sizeId = e.sizeId;
  if (e.options.length) line.options = e.options;
  if (e.ingredients.length) line.ingredients = e.ingredients;
  if (e.notes.trim()) line.notes = e.notes.trim();
  return line;
}

export function orderInput(d: Draft): OrderInput {
  const lines: OrderLineInput[] = d.entries.map((e) => (e.itemId ? { ...cartLine(e), itemId: e.itemId } : cartLine(e)));
  const input: OrderInput = { type: d.type, lines };
  if (d.type === 'dine_in' && d.tableId) input.tableId = d.tableId;
  if (d.covers) input.covers = d.covers;
  if (d.customerName.trim()) input.customer = { name: d.customerName.trim() };
  if (d.notes.trim()) input.notes = d.notes.trim();
  return input;
}

/** The draft of an order as the hub holds it: voided lines are left out. */
export function draftOf(o: Order): Draft {
  return {
    orderId: o.id, type: o.type, tableId: o.tableId ?? null, covers: o.covers ?? null,
    customerName: o.customer?.name ?? '', notes: o.notes ?? '', dirty: false,
    entries: o.items.filter((i) => !i.voidedAt).map((i) => ({
      key: newKey(), itemId: i.id, fixed: !!i.sentAt || i.paid, productId: i.productId, quantity: i.quantity,
      sizeId: i.sizeId ?? null, options: i.options ?? [], ingredients: i.changes ?? [], notes: i.notes ?? '',
    })),
  };
}

export function newDraft(type: OrderType, tableId: string | null, covers: number | null): Draft {
  return { orderId: null, type, tableId, covers, customerName: '', notes: '', entries: [], dirty: false };
}

/** Adds one more of a line, joining an identical unsent line. */
export function addEntry(entries: Entry[], e: Entry): Entry[] {
  const same = entries.find((x) => !x.fixed && sameLine(x, e));
  if (same) return entries.map((x) => (x === same ? { ...x, quantity: x.quantity + e.quantity } : x));
  return [...entries, e];
}

export function sameLine(a: Entry, b: Entry): boolean {
  return a.productId === b.productId && a.sizeId === b.sizeId && a.notes === b.notes &&
    JSON.stringify(a.options) === JSON.stringify(b.options) &&
    JSON.stringify(a.ingredients) === JSON.stringify(b.ingredients);
}
