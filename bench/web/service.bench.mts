// A dish tapped on the order screen: from the tap to the line drawn in the
// cart, and to the hub's total that counts it shown, timed inside the page;
// taps come in bursts of three, as a waiter enters a table's round. The total
// is split into where its time went: the wait before its quote was asked, the
// request (of it the hub's own part, from the browser's network timing), and
// the page's work from the answer to the total on screen.
// Run from apps/desktop/web (BENCH_RUNS bursts, 100 by default: 300 taps):
//   npx playwright test -c ../../../bench/web/playwright.config.ts 'web/service\.bench'
// BENCH_ROUTED=1 keeps the test origin's request routing on (see below).
import { test, expect, moneyText, openApp, seedRestaurant } from '../../apps/desktop/web/tests/harness.ts';
import { summary } from './stats.mts';

const ORDERS = Number(process.env.BENCH_RUNS || 100);

interface Tap { tap: number; want: number; line?: number; total?: number }
interface Quote { start: number; body?: number }
interface Split { total: number; wait: number; request: number; hub: number; page: number }

test('tap -> total', async ({ page, hub }) => {
  test.setTimeout(Number(process.env.BENCH_TIMEOUT_MS || 1_800_000));
  const r = await seedRestaurant(hub, { locale: 'en', currency: 'EUR', timezone: 'Europe/Madrid' });
  const as = { session: r.owner.session };
  const cat = await hub.ok('POST', '/categories', { name: 'Drinks', color: '#2471a3' }, as);
  const names = ['Water', 'Beer', 'Wine'];
  for (const [i, name] of names.entries()) await hub.ok('POST', '/products', { categoryId: cat.id, name, priceCents: 150 + 100 * i }, as);

  // the browser's own timing of each quote: the hub's part runs from the
  // request sent to the answer's first byte; preflights are counted apart
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const hubMs: number[] = [];
  const preflights: number[] = [];
  cdp.on('Network.responseReceived', (e: any) => {
    const tm = e.response.timing;
    if (!e.response.url.includes('/orders/quote') || !tm) return;
    if (e.type === 'Preflight') preflights.push(tm.receiveHeadersEnd);
    else hubMs.push((tm.receiveHeadersStart ?? tm.receiveHeadersEnd) - tm.sendEnd);
  });

  await page.addInitScript(() => {
    const w = window as any;
    w.__taps = [] as Tap[];
    w.__quotes = [] as Quote[];
    // each quote's request: when it was asked and when its answer was read
    const fetch0 = window.fetch.bind(window);
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      if (!String(input).includes('/orders/quote')) return fetch0(input, init);
      const q: Quote = { start: performance.now() };
      w.__quotes.push(q);
      const res = await fetch0(input, init);
      const text = res.text.bind(res);
      res.text = async () => { const s = await text(); q.body = performance.now(); return s; };
      return res;
    };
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
  await page.getByRole('button', { name: 'New takeout' }).waitFor();
  // The page is loaded: the test origin's routing goes, so the hub's requests
  // leave the browser as they do in the shell's window. While a route is set
  // every request pauses for the test process, and it answers the CORS
  // preflights itself: 10-30 ms a quote that no window pays.
  if (!process.env.BENCH_ROUTED) await page.unrouteAll();
  // money as the screen writes it for this restaurant
  const fmt = (c: number) => moneyText(c, { locale: 'en', currency: 'EUR', timezone: 'Europe/Madrid' });
  const line: number[] = [];
  const splits: Split[] = [];
  let quotes = 0;
  for (let i = 0; i < ORDERS; i++) {
    await page.getByRole('button', { name: 'New takeout' }).click();
    await page.getByRole('button', { name: /^Water, / }).waitFor();
    // three taps of one burst: water, beer, wine; the totals they must reach
    const sums = [150, 400, 750];
    await page.evaluate((s) => {
      const w = window as any;
      w.__taps = [];
      w.__quotes = [];
      w.__expect = (n: number) => s.fmt.slice(n - 1);
    }, { fmt: sums.map(fmt) });
    const seen = hubMs.length;
    for (const name of names) await page.getByRole('button', { name: new RegExp(`^${name}, `) }).click();
    await expect(page.getByLabel('Totals')).toContainText(fmt(750));
    const got = await page.evaluate(() => ({ taps: (window as any).__taps as Tap[], quotes: (window as any).__quotes as Quote[] }));
    // the network's report of this burst's quotes, in the order they were asked
    await expect.poll(() => hubMs.length - seen).toBeGreaterThanOrEqual(got.quotes.length);
    quotes += got.quotes.length;
    for (const t of got.taps) {
      if (t.line !== undefined) line.push(t.line - t.tap);
      if (t.total === undefined) continue;
      // the quote whose answer was read last before this total showed
      let k = -1;
      got.quotes.forEach((q, j) => { if (q.body !== undefined && q.body <= t.total!) k = j; });
      const q = got.quotes[k];
      splits.push({ total: t.total - t.tap, wait: Math.max(0, q.start - t.tap), request: q.body! - q.start, hub: hubMs[seen + k], page: t.total - q.body! });
    }
    // leave the takeout unsent and start afresh: discard its lines, the last first, so none moves under the pointer
    for (const name of [...names].reverse()) await page.getByRole('button', { name: `One less ${name}` }).click();
    await page.getByRole('button', { name: 'Back to the floor' }).click();
  }
  const total = splits.map((s) => s.total);
  summary('tap -> line drawn in the cart', line);
  summary('tap -> hub total that counts it shown', total);
  summary('  wait before its quote was asked', splits.map((s) => s.wait));
  summary('  its quote, asked -> answer read', splits.map((s) => s.request));
  summary('    of it the hub, request sent -> first byte', splits.map((s) => s.hub));
  summary('  page, answer read -> total shown', splits.map((s) => s.page));
  if (preflights.length) summary('CORS preflights of quotes', preflights);
  console.log(`quotes asked: ${quotes} for ${ORDERS * names.length} taps`);
  for (const s of [...splits].sort((a, b) => b.total - a.total).slice(0, 5))
    console.log(`slow tap: total ${s.total.toFixed(1)} ms = wait ${s.wait.toFixed(1)} + quote ${s.request.toFixed(1)} (hub ${s.hub.toFixed(1)}) + page ${s.page.toFixed(1)}`);
  const sorted = [...total].sort((a, b) => a - b);
  const at = (f: number) => sorted[Math.min(sorted.length - 1, Math.ceil(f * sorted.length) - 1)];
  console.log(`tap -> total: median ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms, worst ${sorted[sorted.length - 1].toFixed(1)} ms over ${total.length} taps (goal: median under 30 ms, worst under 50 ms)`);
});
