// The product page editor opened and saved for a product with 3 sizes, 10
// recipe lines and 3 choice groups; the dashboard on a database of 100 000
// orders (BENCH_ORDERS). BENCH_DATA_DIR keeps the seeded hub for later runs.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test, openApp, seedRestaurant, type Hub, type Restaurant } from '../../apps/desktop/web/tests/harness.ts';

type Page = Parameters<typeof openApp>[0];

/** Median and p99 of the runs, printed. */
function summary(name: string, ms: number[]): void {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  console.log(`${name}: n=${s.length} median=${at(0.5).toFixed(1)} ms p99=${at(0.99).toFixed(1)} ms`);
}

const RUNS = Number(process.env.BENCH_RUNS || 30);
const ORDERS = Number(process.env.BENCH_ORDERS || 100_000);

/** Milliseconds from `act` until `selector` is in the page. */
async function timed(page: Page, act: string, selector: string): Promise<number> {
  return page.evaluate(
    ({ act, selector }: { act: string; selector: string }) =>
      new Promise<number>((done) => {
        const t0 = performance.now();
        const check = () => {
          if (document.querySelector(selector)) {
            mo.disconnect();
            done(performance.now() - t0);
          }
        };
        const mo = new MutationObserver(check);
        mo.observe(document, { subtree: true, childList: true, characterData: true });
        if (act.startsWith('#')) location.hash = act;
        else (document.querySelector(act) as HTMLElement).click();
      }),
    { act, selector },
  );
}

async function bigProduct(hub: Hub, r: Restaurant): Promise<string> {
  const s = { session: r.owner.session };
  const cat = await hub.ok('POST', '/categories', { name: 'Cafés' }, s);
  const ids: string[] = [];
  for (let i = 0; i < 19; i++) {
    ids.push((await hub.ok('POST', '/ingredients', { name: `Ingrediente ${i + 1}`, baseUnit: i % 2 ? 'ml' : 'g', costMicrocents: 1000 + i * 100 }, s)).id);
  }
  const page = await hub.ok('POST', '/products/page', {
    name: 'Latte de la casa', categoryId: cat.id,
    sizes: [{ name: 'Chico' }, { name: 'Mediano' }, { name: 'Grande' }], pricesCents: [4500, 5200, 5900],
    lines: ids.slice(0, 10).map((ingredientId, i) => ({ ingredientId, qtys: [10_000 + i, 15_000 + i, 20_000 + i], removable: true })),
    groups: [0, 1, 2].map((g) => ({
      name: `Grupo ${g + 1}`, minSelect: g === 0 ? 1 : 0, maxSelect: 2,
      options: [0, 1, 2].map((o) => ({ label: `Opción ${g + 1}.${o + 1}`, ingredientId: ids[10 + g * 3 + o], qtys: [5000, 6000, 7000], priceDeltaCents: o * 500, isDefault: o === 0 })),
    })),
  }, s);
  return page.product.id;
}

/** Sells `n` orders through the API, a few at a time. */
async function seedOrders(hub: Hub, r: Restaurant, n: number): Promise<void> {
  const s = { session: r.owner.session };
  const cat = await hub.ok('POST', '/categories', { name: 'Comidas' }, s);
  const products: string[] = [];
  for (let i = 0; i < 20; i++) {
    products.push((await hub.ok('POST', '/products/page', { name: `Plato ${i + 1}`, categoryId: cat.id, sizes: [{}], pricesCents: [5000 + i * 250] }, s)).product.id);
  }
  await hub.ok('POST', '/shifts', { openingFloatCents: 0 }, s);
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < n; i = next++) {
      const order = await hub.ok('POST', '/orders', { type: 'takeout', lines: [{ productId: products[i % 20], quantity: 1 + (i % 3) }, { productId: products[(i * 7) % 20], quantity: 1 }] }, s);
      await hub.ok('POST', `/orders/${order.id}/payments`, { method: i % 2 ? 'card' : 'cash' }, s);
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

test('product page editor', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const id = await bigProduct(hub, r);
  await openApp(page, hub, { session: r.owner, hash: 'office/menu' });
  await page.getByRole('heading', { level: 1, name: 'Menú' }).waitFor();
  const open: number[] = [];
  const save: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    open.push(await timed(page, `#/office/menu/product/${id}`, 'section[aria-label="Costos por tamaño"] tbody tr:nth-child(3)'));
    await page.getByLabel('Precio del tamaño 1').fill(`45,${String(i % 100).padStart(2, '0')}`);
    save.push(await timed(page, 'form[aria-label="Latte de la casa"] button[type="submit"]', '.banner-ok'));
    await page.evaluate(() => (location.hash = '#/office/menu'));
    await page.getByRole('heading', { level: 1, name: 'Menú' }).waitFor();
  }
  summary('product page (3 sizes, 10 lines, 3 groups) opened', open);
  summary('product page saved', save);
});

test('dashboard on many orders', async ({ page, makeHub }) => {
  const dataDir = process.env.BENCH_DATA_DIR;
  const seeded = dataDir && existsSync(join(dataDir, 'tavlo.db'));
  const hub = await makeHub(dataDir ? { dataDir } : {});
  let r: Restaurant;
  if (seeded) {
    const dir = await hub.ok<any[]>('GET', '/staff/directory');
    const s = await hub.ok('POST', '/sessions', { staffId: dir[0].id, pin: '1234' });
    r = { location: null, owner: { id: s.staff.id, name: s.staff.name, role: 'owner', pin: '1234', session: s.token } };
  } else {
    r = await seedRestaurant(hub);
    const t0 = Date.now();
    await seedOrders(hub, r, ORDERS);
    console.log(`seeded ${ORDERS} orders in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  }
  const api: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    await hub.ok('GET', '/reports/dashboard', undefined, { session: r.owner.session });
    api.push(performance.now() - t0);
  }
  await openApp(page, hub, { session: r.owner, hash: 'office/menu' });
  await page.getByRole('heading', { level: 1, name: 'Menú' }).waitFor();
  const shown: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    shown.push(await timed(page, '#/office/reports', 'section[aria-label="Lo más vendido"] tbody tr'));
    await page.evaluate(() => (location.hash = '#/office/menu'));
    await page.getByRole('heading', { level: 1, name: 'Menú' }).waitFor();
  }
  summary(`dashboard answer on ${ORDERS} orders (hub)`, api);
  summary(`dashboard shown on ${ORDERS} orders (from the click to the best sellers)`, shown);
});
