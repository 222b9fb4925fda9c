// A small kitchen: two work areas (the fallback "Cocina" and a "Barra" with
// its own warn and late minutes), a cook of each, a table, and a burger with
// a choice and an onion that can be left out.
import type { Page } from '@playwright/test';
import { addStaff, openApp, pairDevice, seedRestaurant, ShellStub, type Hub, type Person, type Restaurant } from '../harness';

/** A name from data as the screens put it inside a label or an option: its own isolated run. */
export const iso = (name: string) => `\u2068${name}\u2069`;

export interface Kitchen {
  r: Restaurant;
  cook: Person;
  barman: Person;
  cocina: string;
  barra: string;
  table: string;
  burger: { id: string; points: Record<string, string>; onion: string };
  beer: string;
}

export async function seedKitchen(hub: Hub, locale: 'es' | 'en' = 'es'): Promise<Kitchen> {
  const r = await seedRestaurant(hub, { locale });
  const as = { session: r.owner.session };
  const es = locale === 'es';
  const fallback = (await hub.ok<any[]>('GET', '/stations', undefined, as)).find((s) => s.isFallback);
  const cocina = (await hub.ok('PATCH', `/stations/${fallback.id}`, { name: es ? 'Cocina' : 'Kitchen' }, as)).id;
  const barra = (await hub.ok('POST', '/stations', { name: es ? 'Barra' : 'Bar' }, as)).id;
  await hub.ok('PATCH', `/stations/${barra}`, { warnMinutes: 1, lateMinutes: 2 }, as);

  const food = (await hub.ok('POST', '/categories', { name: es ? 'Platos' : 'Food', color: '#c0392b' }, as)).id;
  const drinks = (await hub.ok('POST', '/categories', { name: es ? 'Bebidas' : 'Drinks', color: '#2471a3' }, as)).id;
  await hub.ok('PATCH', `/categories/${drinks}`, { stationId: barra }, as);
  const onion = (await hub.ok('POST', '/ingredients', { name: es ? 'Cebolla' : 'Onion', baseUnit: 'g', initialStockMilli: 10_000_000 }, as)).id;
  const page = (body: any) => hub.ok('POST', '/products/page', { sizes: [{ name: 'Normal' }], groups: [], lines: [], ...body }, as);
  const b = await page({
    name: es ? 'Hamburguesa' : 'Burger', categoryId: food, pricesCents: [1200],
    lines: [{ ingredientId: onion, qtys: [20_000], removable: true }],
    groups: [{ name: es ? 'Punto' : 'Doneness', minSelect: 1, maxSelect: 1, options: (es ? ['Poco hecha', 'Al punto'] : ['Rare', 'Medium']).map((label) => ({ label, qtys: [0] })) }],
  });
  const points = Object.fromEntries(b.product.choiceGroups[0].options.map((o: any) => [o.name, o.id]));
  const beer = (await page({ name: es ? 'Caña' : 'Draught beer', categoryId: drinks, pricesCents: [250] })).product.id;

  const area = await hub.ok('POST', '/areas', { name: es ? 'Sala' : 'Dining room' }, as);
  const table = (await hub.ok('POST', '/tables', { areaId: area.id, name: '5', seats: 4, sort: 1 }, as)).id;
  const cook = await addStaff(hub, r, { name: 'Rosa', role: 'kitchen', pin: '4444', stationId: cocina });
  const barman = await addStaff(hub, r, { name: 'Teo', role: 'kitchen', pin: '5555', stationId: barra });
  return { r, cook, barman, cocina, barra, table, burger: { id: b.product.id, points, onion }, beer };
}

export interface Line {
  productId: string;
  quantity: number;
  options?: { lineId: string }[];
  ingredients?: { ingredientId: string; change: 'remove' | 'extra' }[];
  notes?: string | null;
  itemId?: string;
}

/** Creates an order as the owner and sends it to the kitchen; answers the order. */
export async function sendOrder(hub: Hub, k: Kitchen, body: { tableId?: string; covers?: number; customer?: { name: string }; notes?: string; lines: Line[] }) {
  const as = { session: k.r.owner.session };
  const type = body.tableId ? 'dine_in' : 'takeout';
  const order = await hub.ok('POST', '/orders', { type, ...body }, as);
  await hub.ok('POST', `/orders/${order.id}/send`, {}, as);
  return order;
}

/** Adds lines to an order already sent and sends them: the kitchen gets an addition. */
export async function addToOrder(hub: Hub, k: Kitchen, order: any, lines: Line[]) {
  const as = { session: k.r.owner.session };
  const now = await hub.ok('GET', `/orders/${order.id}`, undefined, as);
  const kept = now.items.map((i: any) => ({ itemId: i.id, productId: i.productId, quantity: i.quantity, sizeId: i.sizeId, options: i.options, ingredients: i.changes, notes: i.notes }));
  await hub.ok('PUT', `/orders/${order.id}`, { type: now.type, tableId: now.tableId, covers: now.covers, customer: now.customer, notes: now.notes, lines: [...kept, ...lines] }, as);
  await hub.ok('POST', `/orders/${order.id}/send`, {}, as);
  return hub.ok('GET', `/orders/${order.id}`, undefined, as);
}

/** Opens the page as a kitchen-display device paired with the hub (its LAN listener on): nobody signs in. */
export async function openKds(page: Page, hub: Hub, k: Kitchen, area?: string) {
  const kds = await pairDevice(hub, k.r, 'kds', 'Pass screen');
  const stub = new ShellStub(hub, {
    get_device: () => ({ role: 'terminal', hubId: 'h', hubName: 'La Esquina', address: `127.0.0.1:${hub.lanPort}`, currentAddress: null, fingerprint: 'f', deviceId: kds.id, deviceName: kds.name }),
    get_hub_endpoint: () => ({ url: hub.lanUrl, token: kds.token }),
  });
  if (area) await page.addInitScript((a) => localStorage.setItem('tavlo.kds.station', a), area);
  await openApp(page, hub, { shell: stub });
  return stub;
}
