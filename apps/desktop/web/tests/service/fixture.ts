// A small restaurant for the service screens: a kitchen printer on a
// loopback socket that keeps what it receives, a manager and a cashier, one
// room of tables, and a menu with a choice, a modifier and two ingredients
// that run short (one warns, one blocks).
import { createServer, type Server, type Socket } from 'node:net';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import type { Locator } from '@playwright/test';
import { addStaff, expect, moneyText, seedRestaurant, type Hub, type Person, type Restaurant } from '../harness';

/** Fails when `over` (a toast) lies over any part of the controls given. */
export async function expectClear(over: Locator, ...under: Locator[]): Promise<void> {
  const a = (await over.boundingBox())!;
  expect(a, 'shown').not.toBeNull();
  for (const u of under) {
    const b = (await u.boundingBox())!;
    expect(b, `${u} shown`).not.toBeNull();
    const apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
    expect(apart, `${over} lies over ${u}`).toBe(true);
  }
}

/**
 * A network printer that answers its status requests (DLE EOT n) "ready", as
 * a working one does. `stalled`: later connections are taken and never read,
 * as by a printer out of paper that still accepts them.
 */
export class LoopbackPrinter {
  private server: Server;
  private chunks: Buffer[] = [];
  port = 0;
  stalled = false;
  private held: Socket[] = [];
  constructor() {
    this.server = createServer((s) => {
      s.on('error', () => {});
      this.held.push(s);
      if (this.stalled) {
        s.pause();
        return;
      }
      s.on('data', (d) => {
        this.chunks.push(Buffer.from(d));
        for (let i = 0; i + 2 < d.length; i++) if (d[i] === 0x10 && d[i + 1] === 0x04) s.write(Buffer.from([0x12]));
      });
    });
  }
  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, '127.0.0.1', () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }
  get address(): string {
    return `127.0.0.1:${this.port}`;
  }
  /** Everything printed so far, as Latin-1 text (ESC/POS bytes included). */
  get text(): string {
    return Buffer.concat(this.chunks).toString('latin1');
  }
  clear(): void {
    this.chunks = [];
  }
  stop(): Promise<void> {
    // a stalled connection never reads its end: close it here
    for (const s of this.held) s.destroy();
    return new Promise((r) => this.server.close(() => r()));
  }
}

/** Money as the screens show it: as a Spanish restaurant writes euros, in either language. */
// The dining room's money as its screens write it: euros in Madrid, in the restaurant's language.
export const euro = (cents: number, locale: 'es' | 'en' = 'es') =>
  moneyText(cents, { locale, currency: 'EUR', timezone: 'Europe/Madrid' });

export interface Dining {
  r: Restaurant;
  manager: Person;
  cashier: Person;
  printer: LoopbackPrinter;
  tables: Record<string, string>;
  products: Record<string, string>;
}

export async function seedDining(hub: Hub, locale: 'es' | 'en' = 'es'): Promise<Dining> {
  const r = await seedRestaurant(hub, { locale, currency: 'EUR', timezone: 'Europe/Madrid' });
  const as = { session: r.owner.session };
  const manager = await addStaff(hub, r, { name: 'Marta', role: 'manager', pin: '2222' });
  const cashier = await addStaff(hub, r, { name: 'Carlos', role: 'cashier', pin: '3333' });

  const printer = new LoopbackPrinter();
  await printer.start();
  const p = await hub.ok('POST', '/printers', { name: 'Caja', kind: 'network', address: printer.address, isReceipt: true, opensDrawer: true, paperMm: 80 }, as);
  // its test page: the hub learns that this printer answers status, so a stall is a failure
  await hub.ok('POST', `/printers/${p.id}/test`, undefined, as);
  printer.clear();
  const stations = await hub.ok<any[]>('GET', '/stations', undefined, as);
  const kitchen = stations.find((s) => s.isFallback) ?? stations[0];
  await hub.ok('PATCH', `/stations/${kitchen.id}`, { name: locale === 'es' ? 'Cocina' : 'Kitchen', printerIds: [p.id] }, as);

  const area = await hub.ok('POST', '/areas', { name: locale === 'es' ? 'Sala' : 'Dining room' }, as);
  const tables: Record<string, string> = {};
  for (let i = 1; i <= 6; i++) tables[String(i)] = (await hub.ok('POST', '/tables', { areaId: area.id, name: String(i), seats: 4, sort: i }, as)).id;

  await hub.ok('PATCH', '/settings/inventory', { enabled: true, deductOn: 'sent', stockPolicy: 'warn', voidMadeDefault: 'ask' }, as);
  const ing = async (name: string, unit: string, stock: number, policy?: string) =>
    (await hub.ok('POST', '/ingredients', { name, baseUnit: unit, initialStockMilli: stock, ...(policy ? { stockPolicy: policy } : {}) }, as)).id;
  const bread = await ing('Pan', 'pc', 100_000);
  const cheese = await ing('Queso', 'g', 5_000_000);
  const avocado = await ing('Aguacate', 'pc', 1_000, 'warn');
  const truffle = await ing('Trufa', 'g', 0, 'block');

  const food = (await hub.ok('POST', '/categories', { name: locale === 'es' ? 'Cocina' : 'Food', color: '#c0392b' }, as)).id;
  const drinks = (await hub.ok('POST', '/categories', { name: locale === 'es' ? 'Bebidas' : 'Drinks', color: '#2471a3' }, as)).id;
  const page = async (body: any) => (await hub.ok('POST', '/products/page', { sizes: [{ name: 'Normal' }], groups: [], lines: [], ...body }, as)).product.id as string;
  const products: Record<string, string> = {};
  products.burger = await page({
    name: 'Hamburguesa', categoryId: food, pricesCents: [1200],
    lines: [
      { ingredientId: bread, qtys: [1_000] },
      { ingredientId: cheese, qtys: [30_000], removable: true, extraAllowed: true, extraPriceCents: 100, extraQtyMilli: 30_000 },
    ],
    groups: [{
      name: 'Punto', minSelect: 1, maxSelect: 1,
      options: ['Poco hecha', 'Al punto', 'Muy hecha'].map((label) => ({ label, qtys: [0] })),
    }],
  });
  products.guac = await page({ name: 'Guacamole', categoryId: food, pricesCents: [600], lines: [{ ingredientId: avocado, qtys: [1_000] }] });
  products.truffle = await page({ name: 'Pasta trufada', categoryId: food, pricesCents: [1500], lines: [{ ingredientId: truffle, qtys: [10_000] }] });
  products.beer = await page({ name: 'Caña', categoryId: drinks, pricesCents: [250] });
  products.water = await page({ name: 'Agua', categoryId: drinks, pricesCents: [150] });
  return { r, manager, cashier, printer, tables, products };
}

/** A pre-order as the online plugin stores it when the service sends one. */
export function storePreOrder(hub: Hub, o: { id: string; number: number; name: string; productId: string; productName: string; quantity: number; totalCents: number; pickupAt?: number }) {
  const now = Date.now();
  const lines = JSON.stringify([{ productId: o.productId, quantity: o.quantity, name: o.productName }]);
  const q = (s: string) => `'${s.replace(/'/g, "''")}'`;
  const sql = 'PRAGMA busy_timeout = 5000; INSERT INTO plugin_tavlo_online_order ' +
    '(id, number, status, customer_name, customer_phone, customer_email, pickup_at, lines, total_cents, placed_at, received_at, updated_at) VALUES ' +
    `(${q(o.id)}, ${o.number}, 'pending', ${q(o.name)}, '555-0101', 'guest@example.com', ${o.pickupAt ?? 'NULL'}, ${q(lines)}, ${o.totalCents}, ${now}, ${now}, ${now});`;
  execFileSync('sqlite3', [join(hub.dataDir, 'tavlo.db'), sql]);
}
