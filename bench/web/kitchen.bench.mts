// The kitchen board with 50 open tickets: from asking the hub for the board
// to all of them shown, and from a line's status change posted to the board
// showing it (through the realtime feed and the board's reload).
import { test, openApp } from '../../apps/desktop/web/tests/harness.ts';
import { seedKitchen } from '../../apps/desktop/web/tests/kitchen/fixture.ts';
import { summary, watchScript } from './stats.mts';

const RUNS = Number(process.env.BENCH_RUNS || 30);
const TICKETS = 50;

test('kitchen board', async ({ browser, hub }) => {
  const k = await seedKitchen(hub);
  const as = { session: k.r.owner.session };
  const lines: string[] = [];
  for (let i = 0; i < TICKETS; i++) {
    const order = await hub.ok('POST', '/orders', {
      type: 'takeout',
      customer: { name: `Cliente ${i + 1}` },
      lines: [
        { productId: k.burger.id, quantity: 1 + (i % 3), options: [{ lineId: k.burger.points['Al punto'] }], ingredients: i % 2 ? [{ ingredientId: k.burger.onion, change: 'remove' }] : [], notes: i % 4 ? null : 'Sin sal' },
        { productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Poco hecha'] }] },
      ],
    }, as);
    const sent = await hub.ok('POST', `/orders/${order.id}/send`, {}, as);
    lines.push(...sent.order.items.map((x: any) => x.id));
  }

  const rendered: number[] = [];
  let last = null as Awaited<ReturnType<typeof browser.newContext>> | null;
  for (let i = 0; i < RUNS; i++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.addInitScript(watchScript);
    await page.addInitScript((n) => {
      const w = window as any;
      localStorage.setItem('tavlo.autoLockMinutes', '0');
      w.__watch('board', 'article.kt', n);
      const inner = window.fetch.bind(window);
      window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
        if (w.__marks.asked === undefined && /\/kitchen(\?|$)/.test(String(input))) w.__marks.asked = performance.now();
        return inner(input, init);
      };
    }, TICKETS);
    await openApp(page, hub, { session: k.r.owner, hash: 'kitchen' });
    await page.waitForFunction(() => (window as any).__marks.board !== undefined);
    const m = await page.evaluate(() => (window as any).__marks);
    rendered.push(m.board - m.asked);
    if (i < RUNS - 1) await ctx.close();
    else last = ctx;
  }
  summary(`board of ${TICKETS} tickets asked -> shown`, rendered);

  // The last window stays open and watches its lines change.
  const page = last!.pages()[0];
  await page.getByRole('status').getByText('Conectado').waitFor({ state: 'attached' });
  const updated: number[] = [];
  for (let i = 0; i < Math.min(RUNS, lines.length); i++) {
    await page.evaluate((n) => (window as any).__watch(`u${n}`, 'li.ki[data-status="preparing"]', n + 1), i);
    const t0 = Date.now();
    await hub.ok('POST', '/kitchen/items', { itemIds: [lines[i]], status: 'preparing' }, { session: k.cook.session });
    await page.waitForFunction((n) => (window as any).__marksAt?.[`u${n}`] !== undefined, i);
    const at = await page.evaluate((n) => (window as any).__marksAt[`u${n}`], i);
    updated.push(at - t0);
  }
  summary('status change posted -> board shows it', updated);
  await last!.close();
});
