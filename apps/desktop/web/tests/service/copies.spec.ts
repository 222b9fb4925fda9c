// The copy of the hub's data that several screens share outlives a screen
// left and entered again around a change of it: the screen shows it, keeps
// showing it and keeps following it, whatever the timers of its last release
// were doing. The page's clock is held, so each step falls where it is meant to
// (a screen's effects wait for a frame: the clock runs a little after each press).
import type { Page } from '@playwright/test';
import { expect, openApp, screenshot, test, type Hub } from '../harness';
import { euro, seedDining, type Dining } from './fixture';

/** Counts the feed's events of each topic that reach the page; `brought(topic, n)` waits for the n-th. */
function feedOf(page: Page) {
  const seen = new Map<string, number>();
  const waiting: { topic: string; n: number; done: () => void }[] = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    if (typeof f.payload !== 'string' || !f.payload.includes('"type":"event"')) return;
    const topic = /"topic":"([^"]+)"/.exec(f.payload)?.[1] ?? '';
    seen.set(topic, (seen.get(topic) ?? 0) + 1);
    for (const w of waiting.filter((x) => x.topic === topic && (seen.get(topic) ?? 0) >= x.n)) {
      waiting.splice(waiting.indexOf(w), 1);
      w.done();
    }
  }));
  return {
    count: (topic: string) => seen.get(topic) ?? 0,
    /** The change made by `act` has reached the page. */
    async after(topic: string, act: () => Promise<unknown>): Promise<void> {
      const n = (seen.get(topic) ?? 0) + 1;
      const reached = new Promise<void>((done) => waiting.push({ topic, n, done }));
      await act();
      await reached;
    },
  };
}

const table = (page: Page, n: string) => page.getByRole('button', { name: new RegExp(`^${n}, `) });
const tab = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

async function openFloor(page: Page, hub: Hub): Promise<{ d: Dining; seat: (n: string) => Promise<void> }> {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const feed = feedOf(page);
  await page.clock.install();
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await expect(table(page, '1')).toContainText('4 plazas');
  const seat = (n: string) => feed.after('orders', () =>
    hub.ok('POST', '/orders', { type: 'dine_in', tableId: d.tables[n], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }] }, as));
  // the feed is live before the clock is held
  await seat('6');
  await expect(table(page, '6')).toContainText(euro(250));
  await page.clock.pauseAt(Date.now() + 1000);
  return { d, seat };
}

for (const when of ['just before the screen is left', 'while the screen is away'] as const) {
  test(`a change of the floor ${when}: entered again, the floor stays drawn and follows the next change`, async ({ page, hub }) => {
    const { d, seat } = await openFloor(page, hub);
    if (when === 'just before the screen is left') {
      // the read it asks for waits out its burst; the screen goes first
      await seat('2');
      await tab(page, 'Pedidos').click();
      await page.clock.runFor(100);
    } else {
      await tab(page, 'Pedidos').click();
      await page.clock.runFor(500);
      await seat('2');
      await page.clock.runFor(100);
    }
    await tab(page, 'Sala').click();
    await page.clock.runFor(50);
    await expect(table(page, '2')).toContainText(euro(250));
    // past every timer the release before had running
    await page.clock.runFor(5000);
    await expect(table(page, '2')).toContainText(euro(250));
    await expect(page.getByText('Cargando…')).toHaveCount(0);
    // still followed: the next change is drawn
    await seat('3');
    await page.clock.runFor(200);
    await expect(table(page, '3')).toContainText(euro(250));
    await d.printer.stop();
  });
}

test('the menu in the back office, left for the inventory and back around a change, stays drawn and followed', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.r.owner.session };
  const feed = feedOf(page);
  await page.clock.install();
  await openApp(page, hub, { session: d.r.owner, hash: 'office/menu' });
  const list = page.getByRole('main');
  await expect(list).toContainText('Hamburguesa');
  await page.clock.pauseAt(Date.now() + 1000);
  const food = (await hub.ok<any>('GET', '/menu', undefined, as)).categories.find((c: any) => c.name === 'Cocina').id;
  const add = (name: string) => feed.after('menu', () => hub.ok('POST', '/products', { categoryId: food, name, priceCents: 300 }, as));
  await add('Croquetas');
  const nav = page.getByRole('navigation', { name: 'Gestión' });
  await nav.getByRole('button', { name: 'Inventario', exact: true }).click();
  await page.clock.runFor(100);
  await nav.getByRole('button', { name: 'Menú', exact: true }).click();
  await page.clock.runFor(50);
  await expect(list).toContainText('Croquetas');
  await page.clock.runFor(5000);
  await expect(list).toContainText('Croquetas');
  await expect(page.getByText('Cargando…')).toHaveCount(0);
  await add('Patatas bravas');
  await page.clock.runFor(200);
  await expect(list).toContainText('Patatas bravas');
  await d.printer.stop();
});

test('a floor the hub could not give says why and asks again by itself; the copy drawn before stays drawn', async ({ page, hub }) => {
  const d = await seedDining(hub);
  // the hub fails every read of the floor, from the start: the open orders read it too
  let failing = true;
  await page.route(/\/api\/v1\/floor$/, (r) => (failing ? r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":{"code":"internal_error","message":"boom"}}' }) : r.continue()));
  await openApp(page, hub, { session: d.manager, hash: 'orders' });
  await expect(page.getByRole('heading', { name: 'Pedidos abiertos' })).toBeVisible();
  await tab(page, 'Sala').click();
  const note = page.getByRole('alert').filter({ hasText: 'No se puede mostrar la sala' });
  await expect(note).toBeVisible();
  await expect(page.getByText('Cargando…')).toHaveCount(0);
  await screenshot(page, 'service', 'floor-failed-es');
  failing = false;
  await expect(table(page, '1')).toBeVisible({ timeout: 10_000 });
  await expect(note).toHaveCount(0);
  // left long enough for the copy to be let go, then entered again while the hub fails: the old copy, and why it may be old
  await tab(page, 'Pedidos').click();
  await page.waitForTimeout(2500);
  failing = true;
  await tab(page, 'Sala').click();
  await expect(page.getByRole('alert').filter({ hasText: 'La sala puede no estar al día' })).toBeVisible();
  await expect(table(page, '1')).toBeVisible();
  await page.setViewportSize({ width: 1024, height: 700 });
  await screenshot(page, 'service', 'floor-old-es');
  await d.printer.stop();
});
