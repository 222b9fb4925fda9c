// A dish tapped on the order screen: from the tap to the line drawn in the
// cart, and to the hub's new total shown, timed inside the page; taps come
// in bursts of three, as a waiter enters a table's round.
import { test, expect, openApp, seedRestaurant } from '../../apps/desktop/web/tests/harness.ts';
import { summary } from './stats.mts';

const ORDERS = Number(process.env.BENCH_RUNS || 100);

test('tap -> total', async ({ page, hub }) => {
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
    new MutationObserver(() => {
      if (!w.__taps.length) return;
      const now = performance.now();
      const lines = [...document.querySelectorAll('.sv-lines .sv-qty')].reduce((n, q) => n + parseInt(q.textContent || '0', 10), 0);
      const totals = document.querySelector('[aria-label="Totals"]')?.textContent ?? '';
      for (const t of w.__taps) {
        if (t.line === undefined && lines >= t.want) t.line = now;
        if (t.total === undefined && w.__expect && totals.replace(/\s/g, ' ').includes(w.__expect(t.want).replace(/\s/g, ' '))) t.total = now;
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await openApp(page, hub, { session: r.owner, hash: 'floor' });
  const fmt = (c: number) => new Intl.NumberFormat('es-ES', { style: 'currency', currency: 'EUR' }).format(c / 100);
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
      w.__expect = (n: number) => s.fmt[n - 1];
    }, { fmt: sums.map(fmt) });
    for (const name of names) await page.getByRole('button', { name: new RegExp(`^${name}, `) }).click();
    await expect(page.getByLabel('Totals')).toContainText(fmt(750));
    const taps = await page.evaluate(() => (window as any).__taps as { tap: number; line?: number; total?: number }[]);
    for (const t of taps) {
      if (t.line !== undefined) line.push(t.line - t.tap);
    }
    // the burst's last tap is the one whose total a waiter waits for; the first is asked at once
    const first = taps[0];
    const last = taps[taps.length - 1];
    if (first.total !== undefined) total.push(first.total - first.tap);
    if (last.total !== undefined) total.push(last.total - last.tap);
    // leave the takeout unsent and start afresh: discard its lines
    for (const name of names) await page.getByRole('button', { name: `One less ${name}` }).click();
    await page.getByRole('button', { name: 'Back to the floor' }).click();
  }
  summary('tap -> line drawn in the cart', line);
  summary('tap -> hub total shown (first and last tap of a burst)', total);
});
