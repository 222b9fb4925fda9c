// A dish tapped on the order screen: from the tap to the line drawn in the
// cart, and to the hub's total that counts it shown, timed inside the page;
// taps come in bursts of three, as a waiter enters a table's round. Run from
// apps/desktop/web (BENCH_RUNS bursts, 100 by default: 300 taps):
//   npx playwright test -c ../../../bench/web/playwright.config.ts 'web/service\.bench'
import { test, expect, moneyText, openApp, seedRestaurant } from '../../apps/desktop/web/tests/harness.ts';
import { summary } from './stats.mts';

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ORDERS = Number(process.env.BENCH_RUNS || 100);

test('tap -> total', async ({ page, hub }) => {
  test.setTimeout(Number(process.env.BENCH_TIMEOUT_MS || 1_800_000));
  const r = await seedRestaurant(hub, { locale: 'en', currency: 'EUR', timezone: 'Europe/Madrid' });
  const as = { session: r.owner.session };
  const cat = await hub.ok('POST', '/categories', { name: 'Drinks', color: '#2471a3' }, as);
  const names = ['Water', 'Beer', 'Wine'];
  for (const [i, name] of names.entries()) await hub.ok('POST', '/products', { categoryId: cat.id, name, priceCents: 150 + 100 * i }, as);
  await page.addInitScript(() => {
    const w = window as any;
    w.__taps = [] as { tap: number; line?: number; total?: number; want: number }[];
    // the tap's time, and when the cart first shows the new line count and the total that belongs to it
    document.addEventListener('click', (e) => {
      const b = (e.target as HTMLElement).closest('button.sv-tile');
      if (!b) return;
      const want = (w.__taps.length ? w.__taps[w.__taps.length - 1].want : 0) + 1;
      w.__taps.push({ tap: performance.now(), want });
    }, true);
    const flat = (s: string) => s.replace(/\s/g, ' ');
    new MutationObserver(() => {
      if (!w.__taps.length) return;
      const now = performance.now();
      const lines = [...document.querySelectorAll('.sv-lines .sv-qty')].reduce((n, q) => n + parseInt(q.textContent || '0', 10), 0);
      const totals = document.querySelector('[aria-label="Totals"]')?.textContent ?? '';
      for (const t of w.__taps) {
        if (t.line === undefined && lines >= t.want) t.line = now;
        // the total that counts this tap: its own, or a later one when taps folded into one quote
        if (t.total === undefined && w.__expect && w.__expect(t.want).some((x: string) => flat(totals).includes(flat(x)))) t.total = now;
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await openApp(page, hub, { session: r.owner, hash: 'floor' });
  // money as the screen writes it for this restaurant
  const fmt = (c: number) => moneyText(c, { locale: 'en', currency: 'EUR', timezone: 'Europe/Madrid' });
  const line: number[] = [];
  const total: number[] = [];
  for (let i = 0; i < ORDERS; i++) {
    await page.getByRole('button', { name: 'New takeout' }).click();
    await page.getByRole('button', { name: /^Water, / }).waitFor();
    // three taps of one burst: water, beer, wine; the totals they must reach
    const sums = [150, 400, 750];
    await page.evaluate((s) => {
      const w = window as any;
      w.__taps = [];
      w.__expect = (n: number) => s.fmt.slice(n - 1);
    }, { fmt: sums.map(fmt) });
    for (const name of names) await page.getByRole('button', { name: new RegExp(`^${name}, `) }).click();
    await expect(page.getByLabel('Totals')).toContainText(fmt(750));
    const taps = await page.evaluate(() => (window as any).__taps as { tap: number; line?: number; total?: number }[]);
    for (const t of taps) {
      if (t.line !== undefined) line.push(t.line - t.tap);
      if (t.total !== undefined) total.push(t.total - t.tap);
    }
    // leave the takeout unsent and start afresh: discard its lines, the last first, so none moves under the pointer
    for (const name of [...names].reverse()) await page.getByRole('button', { name: `One less ${name}` }).click();
    await page.getByRole('button', { name: 'Back to the floor' }).click();
  }
  summary('tap -> line drawn in the cart', line);
  summary('tap -> hub total that counts it shown', total);
  console.log(`tap -> total: median ${median(total).toFixed(1)} ms, worst ${Math.max(...total).toFixed(1)} ms over ${total.length} taps (goal: median under 30 ms, worst under 50 ms)`);
});
