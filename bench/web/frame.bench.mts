// The frame under a working page (printed figures, not timed tests):
// - a product created through the API: how long until an open order screen
//   shows it in its menu (the goal is under 1 s);
// - an evening of orders taken, sent and paid through the screens in one page:
//   the page's JavaScript heap at the start and at the end, each after a
//   collection (the goal: within 10 %), and the largest interaction delay;
//   the growth also split by what holds it, from heap snapshots: the request
//   records that the test's DevTools connection keeps, compiled code, and the
//   page's own objects.
// Run from apps/desktop/web:
//   npx playwright test -c ../../../bench/web/playwright.config.ts frame
// BENCH_ORDERS (200) and BENCH_RUNS (10) set the sizes.
import { test, openApp, seedRestaurant, type Hub } from '../../apps/desktop/web/tests/harness.ts';
type Page = Parameters<typeof openApp>[0];
import { summary } from './stats.mts';

const ORDERS = Number(process.env.BENCH_ORDERS || 200);
const RUNS = Number(process.env.BENCH_RUNS || 10);
const CAP_MS = 5000;

test.use({
  // a step that never comes fails the run with its place, rather than hanging it
  actionTimeout: 20_000,
  launchOptions: {
    executablePath: process.env.TAVLO_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
      '--enable-precise-memory-info',
    ],
  },
});

async function restaurant(hub: Hub, tables: number) {
  const r = await seedRestaurant(hub, { locale: 'en', currency: 'EUR', timezone: 'Europe/Madrid' });
  const as = { session: r.owner.session };
  await hub.ok('POST', '/shifts', { openingFloatCents: 10000 }, as);
  const area = await hub.ok('POST', '/areas', { name: 'Room' }, as);
  for (let i = 1; i <= tables; i++) await hub.ok('POST', '/tables', { areaId: area.id, name: `T${i}`, seats: 4, sort: i }, as);
  const cat = await hub.ok('POST', '/categories', { name: 'Mains', color: '#204060' }, as);
  const dishes = [];
  for (let p = 0; p < 10; p++) dishes.push(await hub.ok('POST', '/products', { categoryId: cat.id, name: `Dish ${p + 1}`, priceCents: 300 + 10 * p }, as));
  return { r, as, cat, dishes };
}

const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

test('a new product reaches an open order screen', async ({ page, hub }) => {
  const { r, as, cat } = await restaurant(hub, 2);
  await openApp(page, hub, { session: r.owner, hash: 'floor' });
  await page.getByRole('button', { name: /^T1, / }).click();
  await page.getByRole('button', { name: /^Dish 1, / }).waitFor({ timeout: 20_000 });
  const shown: number[] = [];
  let missed = 0;
  for (let i = 0; i < RUNS; i++) {
    const name = `New dish ${i + 1}`;
    await hub.ok('POST', '/products', { categoryId: cat.id, name, priceCents: 500 + i }, as);
    const t0 = Date.now();
    try {
      await page.getByRole('button', { name: new RegExp(`^${esc(name)}, `) }).waitFor({ timeout: CAP_MS });
      shown.push(Date.now() - t0);
    } catch {
      missed++;
    }
  }
  if (shown.length) summary('product created -> on the open order screen', shown);
  console.log(`product created -> on the open order screen: ${missed} of ${RUNS} not shown within ${CAP_MS} ms (goal: every one under 1000 ms)`);
});

/** The JS heap in use after a full collection, in bytes. */
async function heapAfterGc(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize;
}

/**
 * The heap after a collection, from a snapshot, by what holds it: the records
 * of the requests that the test's own DevTools connection keeps (the page does
 * not), compiled code, and the page's own objects; in bytes.
 */
async function heapParts(page: Page): Promise<{ network: number; code: number; page: number }> {
  const cdp = await page.context().newCDPSession(page);
  for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
  let text = '';
  cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => { text += e.chunk; });
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  await cdp.detach();
  const snap = JSON.parse(text);
  const fields = snap.snapshot.meta.node_fields.length;
  const types: string[] = snap.snapshot.meta.node_types[0];
  const parts = { network: 0, code: 0, page: 0 };
  for (let i = 0; i < snap.nodes.length; i += fields) {
    const size = snap.nodes[i + 3];
    const name: string = snap.strings[snap.nodes[i + 1]];
    if (name.startsWith('blink::NetworkResourcesData')) parts.network += size;
    else if (types[snap.nodes[i]] === 'code') parts.code += size;
    else parts.page += size;
  }
  return parts;
}

test('an evening of orders in one page', async ({ page, hub }) => {
  test.setTimeout(3_600_000);
  const TABLES = 10;
  const { r, dishes } = await restaurant(hub, TABLES);
  // every interaction's delay and duration, as the page measures them
  await page.addInitScript(() => {
    const w = window as any;
    w.__worst = { delay: 0, duration: 0, name: '' };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries() as any[]) {
        const delay = e.processingStart - e.startTime;
        if (delay > w.__worst.delay) w.__worst.delay = delay;
        if (e.duration > w.__worst.duration) w.__worst = { ...w.__worst, duration: e.duration, name: e.name };
      }
    }).observe({ type: 'event', durationThreshold: 16, buffered: true } as PerformanceObserverInit);
  });
  await openApp(page, hub, { session: r.owner, hash: 'floor' });
  await page.getByRole('button', { name: /^T1, / }).waitFor({ timeout: 20_000 });

  const road = async (i: number) => {
    const table = `T${(i % TABLES) + 1}`;
    const a = dishes[i % dishes.length];
    const b = dishes[(i + 3) % dishes.length];
    await page.getByRole('button', { name: new RegExp(`^${table}, `) }).click();
    for (const d of [a, b]) {
      await page.getByRole('button', { name: new RegExp(`^${esc(d.name)}, `) }).click();
    }
    await page.getByRole('button', { name: 'Send to kitchen' }).click();
    await page.getByRole('button', { name: new RegExp(`^${table}, .*taken`) }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: new RegExp(`^${table}, `) }).click();
    await page.getByRole('button', { name: 'Pay', exact: true }).click();
    await page.getByRole('button', { name: /^Take .* Cash$/ }).click();
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: new RegExp(`^${table}, .*free`) }).waitFor({ timeout: 20_000 });
  };

  // a first round warms the caches the evening keeps (the menu, the floor, the code)
  for (let i = 0; i < TABLES; i++) await road(i);
  const start = await heapAfterGc(page);
  const startParts = await heapParts(page);
  const t0 = Date.now();
  for (let i = TABLES; i < TABLES + ORDERS; i++) await road(i);
  const took = Date.now() - t0;
  const end = await heapAfterGc(page);
  const endParts = await heapParts(page);
  const worst = await page.evaluate(() => (window as any).__worst);
  const mb = (n: number) => (n / 1048576).toFixed(2);
  console.log(`evening of ${ORDERS} orders in one page: ${(took / 1000).toFixed(1)} s`);
  console.log(`JS heap after a collection: start ${mb(start)} MB, end ${mb(end)} MB (${(((end - start) / start) * 100).toFixed(1)} %; goal within 10 %)`);
  const grew = (k: 'network' | 'code' | 'page') => `${mb(endParts[k] - startParts[k])} MB`;
  console.log(`heap snapshot growth by holder: the DevTools connection's request records ${grew('network')}, compiled code ${grew('code')}, the page's own objects ${grew('page')} (${(((endParts.page - startParts.page) / startParts.page) * 100).toFixed(1)} % of ${mb(startParts.page)} MB)`);
  console.log(`largest interaction: input delay ${worst.delay.toFixed(1)} ms, duration ${worst.duration.toFixed(1)} ms (${worst.name || 'none over 16 ms'})`);
});
