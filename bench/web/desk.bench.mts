// The order screen, timed inside the page: from a dish's pointerdown to the
// hub's total that counts it shown; and one order open on two screens: from
// the save of a line on one to that line drawn on the other.
// Run from apps/desktop/web (BENCH_RUNS takes, 200 by default):
//   npx playwright test -c ../../../bench/web/playwright.config.ts 'web/desk\.bench'
import { test, expect, moneyText, openApp, seedRestaurant } from '../../apps/desktop/web/tests/harness.ts';
import { summary } from './stats.mts';
import { watchLines } from './page_marks.mts';

const TAPS = Number(process.env.BENCH_RUNS || 200);
const SHARED = Number(process.env.BENCH_SHARED || 30);

interface Tap { down: number; want: number; total?: number }

const fmt = (c: number) => moneyText(c, { locale: 'en', currency: 'EUR', timezone: 'Europe/Madrid' });

/** Marks, in the page, when the total first shows each tap's figure. */
function watchTotals() {
  const w = window as any;
  w.__taps = [] as Tap[];
  document.addEventListener('pointerdown', (e) => {
    const b = (e.target as HTMLElement).closest('button.sv-tile');
    if (!b || !w.__next) return;
    w.__taps.push({ down: performance.now(), want: w.__next() });
  }, true);
  const flat = (s: string) => s.replace(/\s/g, ' ');
  new MutationObserver(() => {
    if (!w.__taps.length) return;
    const now = performance.now();
    const totals = flat(document.querySelector('[aria-label="Totals"]')?.textContent ?? '');
    for (const t of w.__taps) if (t.total === undefined && w.__shows(t.want, totals)) t.total = now;
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

test('the order desk: tap -> total, and a line saved on one screen shown on another', async ({ page, hub, browser }) => {
  test.setTimeout(Number(process.env.BENCH_TIMEOUT_MS || 1_800_000));
  const r = await seedRestaurant(hub, { locale: 'en', currency: 'EUR', timezone: 'Europe/Madrid' });
  const as = { session: r.owner.session };
  const cat = await hub.ok('POST', '/categories', { name: 'Drinks', color: '#2471a3' }, as);
  const names = ['Water', 'Beer', 'Wine'];
  const ids: string[] = [];
  for (const [i, name] of names.entries()) ids.push((await hub.ok('POST', '/products', { categoryId: cat.id, name, priceCents: 150 + 100 * i }, as)).id);
  const area = await hub.ok('POST', '/areas', { name: 'Room' }, as);
  const table = await hub.ok('POST', '/tables', { areaId: area.id, name: '1', seats: 4, sort: 1 }, as);

  // ---- tap -> total on a takeout, taps in rounds of three
  await page.addInitScript(watchTotals);
  await openApp(page, hub, { session: r.owner, hash: 'floor' });
  await page.getByRole('button', { name: 'New takeout' }).waitFor();
  // the shell's window makes no test-routed requests
  await page.unrouteAll();
  const sums = [150, 400, 750];
  const totals: number[] = [];
  while (totals.length < TAPS) {
    await page.getByRole('button', { name: 'New takeout' }).click();
    await page.getByRole('button', { name: /^Water, / }).waitFor();
    await page.evaluate((s) => {
      const w = window as any;
      let n = 0;
      w.__taps = [];
      w.__next = () => ++n;
      // the total that counts this tap: its own, or a later one when taps folded into one quote
      w.__shows = (want: number, text: string) => s.slice(want - 1).some((x: string) => text.includes(x.replace(/\s/g, ' ')));
    }, sums.map(fmt));
    for (const name of names) await page.getByRole('button', { name: new RegExp(`^${name}, `) }).click();
    await expect(page.getByLabel('Totals')).toContainText(fmt(750));
    const taps = await page.evaluate(() => (window as any).__taps as Tap[]);
    for (const t of taps) if (t.total !== undefined) totals.push(t.total - t.down);
    for (const name of [...names].reverse()) await page.getByRole('button', { name: `One less ${name}` }).click();
    await page.getByRole('button', { name: 'Back to the floor' }).click();
  }

  // ---- one order on two screens: a line saved on one, drawn on the other
  const order = await hub.ok('POST', '/orders', { type: 'dine_in', tableId: table.id, covers: 2, lines: [{ productId: ids[2], quantity: 1 }] }, as);
  const other = await (await browser.newContext({ locale: 'es-MX' })).newPage();
  await other.addInitScript(watchLines);
  await openApp(other, hub, { session: r.owner, hash: 'floor' });
  await other.unrouteAll();
  for (const p of [page, other]) {
    await p.getByRole('button', { name: /^1, / }).click();
    await expect(p.getByRole('heading', { name: `Table 1 · #${order.number}` })).toBeVisible();
  }
  const shown: number[] = [];
  for (let i = 1; i <= SHARED; i++) {
    await page.getByRole('button', { name: /^Water, / }).click();
    const at = Date.now();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await expect(page.getByText(/^Order #\d+ saved\.$/)).toBeVisible();
    const want = 1 + i;
    await expect.poll(() => other.evaluate((n: number) => (window as any).__seen[n], want), { timeout: 10_000 }).toBeDefined();
    shown.push((await other.evaluate((n: number) => (window as any).__seen[n], want)) - at);
  }

  summary('pointerdown -> hub total that counts the tap shown', totals);
  summary('line saved on one screen (click) -> drawn on the other', shown);
  const worst = (xs: number[]) => Math.max(...xs);
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.ceil(xs.length / 2) - 1];
  console.log(`tap -> total: median ${median(totals).toFixed(1)} ms, worst ${worst(totals).toFixed(1)} ms over ${totals.length} taps (goal: worst at most 50 ms)`);
  console.log(`other screen: median ${median(shown).toFixed(0)} ms, worst ${worst(shown).toFixed(0)} ms over ${shown.length} saves (goal: at most 1 s)`);
});
