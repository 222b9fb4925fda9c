// What the back-office specs share: a small restaurant seeded through the API
// and an image made on the spot.
import { deflateSync } from 'node:zlib';
import type { Page } from '@playwright/test';
import { moneyText, openApp, type Hub, type Person, type Restaurant, type ShellStub } from '../harness';

/**
 * Opens the app signed in as `who` at `hash`: with the kept session when the
 * window keeps it, else through the lock screen with the person's PIN.
 */
export async function openAs(page: Page, hub: Hub, who: Person, hash: string, shell?: ShellStub): Promise<ShellStub> {
  const stub = await openApp(page, hub, { session: who, hash, shell });
  // signed in already, the page may name the person on more than one button
  const tile = page.getByRole('button', { name: new RegExp(who.name) }).first();
  const signed = page.locator('header.topbar');
  await Promise.race([tile.waitFor({ timeout: 45_000 }), signed.waitFor({ timeout: 45_000 })]);
  if (!(await signed.isVisible())) {
    await tile.click();
    for (const d of who.pin) await page.getByRole('button', { name: d, exact: true }).click();
    await signed.waitFor();
    await page.evaluate((h) => (location.hash = `#/${h}`), hash);
  }
  return stub;
}

export interface Seeded {
  categoryId: string;
  productId: string;
  priceCents: number;
  ingredients: Record<string, string>;
}

/** A category with one product and two ingredients, made by the owner. */
export async function seedMenu(hub: Hub, r: Restaurant): Promise<Seeded> {
  const s = { session: r.owner.session };
  const cat = await hub.ok('POST', '/categories', { name: 'Comidas', color: '#2e7d32' }, s);
  const coffee = await hub.ok('POST', '/ingredients', { name: 'Café molido', baseUnit: 'g', costMicrocents: 30_000, initialStockMilli: 5_000_000, lowStockMilli: 1_000_000 }, s);
  const milk = await hub.ok('POST', '/ingredients', { name: 'Leche', baseUnit: 'ml', costMicrocents: 2_500, purchaseUnit: 'caja', purchaseFactorMilli: 12_000_000 }, s);
  const page = await hub.ok('POST', '/products/page', {
    name: 'Torta', categoryId: cat.id, sizes: [{}], pricesCents: [8500], lines: [], groups: [],
  }, s);
  return { categoryId: cat.id, productId: page.product.id, priceCents: 8500, ingredients: { coffee: coffee.id, milk: milk.id } };
}

/** Opens a shift, sells `qty` of the product for cash and answers the paid order. */
export async function sell(hub: Hub, r: Restaurant, productId: string, qty = 2) {
  const s = { session: r.owner.session };
  const current = await hub.ok('GET', '/shifts/current', undefined, s);
  if (!current.shift) await hub.ok('POST', '/shifts', { openingFloatCents: 50_000 }, s);
  const order = await hub.ok('POST', '/orders', { type: 'takeout', lines: [{ productId, quantity: qty }] }, s);
  const paid = await hub.ok('POST', `/orders/${order.id}/payments`, { method: 'cash', tenderedCents: order.totalCents }, s);
  return paid.order;
}

/** Money as the screens write it (the frame's rule: the restaurant's country, in its language). */
export function moneyIn(page: Page, cents: number, locale: 'es' | 'en', currency = 'MXN'): Promise<string> {
  void page;
  return Promise.resolve(moneyText(cents, { locale, currency }));
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(b: Buffer): number {
  let c = 0xffffffff;
  for (const x of b) c = CRC[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

/** A PNG of `w` × `h` pixels in two colours (left and right halves). */
export function png(w: number, h: number): Buffer {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) row.set(x < w / 2 ? [200, 60, 40] : [40, 90, 200], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/**
 * The texts inside `root` that do not show whole: a word broken over two lines,
 * a run cut with an ellipsis (wider or taller than its box), or a box that hides
 * part of what it holds until scrolled sideways.
 */
export function cutTexts(root: import('@playwright/test').Locator): Promise<string[]> {
  return root.evaluate((el) => {
    const out: string[] = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const text = n.textContent ?? '';
      for (const m of text.matchAll(/\S+/g)) {
        const r = document.createRange();
        r.setStart(n, m.index!);
        r.setEnd(n, m.index! + m[0].length);
        const lines = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        if (lines.size > 1) out.push(`broken: ${m[0]}`);
      }
    }
    for (const box of [el as HTMLElement, ...el.querySelectorAll<HTMLElement>('*')]) {
      const x = getComputedStyle(box).overflowX;
      if ((x === 'auto' || x === 'scroll') && box.scrollWidth > box.clientWidth + 1) out.push(`scrolls sideways: ${box.className}`);
    }
    for (const box of el.querySelectorAll<HTMLElement>('bdi, .data-text, th, td, button, option, select')) {
      if (box.scrollWidth > box.clientWidth + 1 || box.scrollHeight > box.clientHeight + 1) {
        const style = getComputedStyle(box);
        if (style.overflowX !== 'visible' || style.textOverflow === 'ellipsis' || style.webkitLineClamp !== 'none') out.push(`cut: ${box.textContent}`);
      }
    }
    return out;
  });
}
