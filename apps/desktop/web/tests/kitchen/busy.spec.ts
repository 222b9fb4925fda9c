// The board through a busy service: many tickets on a small screen, the hub
// going away under the cook's hands, and a board that stays light while it
// waits for the next ticket.
import { expect, openApp, screenshot, ShellStub, test } from '../harness';
import { iso, openKds, seedKitchen, sendOrder, type Kitchen } from './fixture';

const burger = (k: Kitchen) => ({ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Al punto'] }] });

test('scrolled to the last of many tickets, the bar and the connection state stay in sight, and the bar leads back to the oldest', async ({ page, makeHub }) => {
  const hub = await makeHub({ lan: true });
  const k = await seedKitchen(hub);
  for (let i = 0; i < 15; i++) await sendOrder(hub, k, { customer: { name: `Cliente ${i + 1}` }, lines: [burger(k)] });
  await openKds(page, hub, k, k.cocina);
  const cards = page.getByRole('article');
  await expect(cards).toHaveCount(15);
  const count = page.getByText('15 pendientes', { exact: true });
  const toOldest = page.getByRole('button', { name: 'Ir a la más antigua (#1)' });
  await expect(count).toBeInViewport();
  await expect(toOldest).toHaveCount(0);

  await cards.last().scrollIntoViewIfNeeded();
  await expect(cards.first()).not.toBeInViewport();
  await expect(count).toBeInViewport();
  await expect(toOldest).toBeInViewport();

  // The hub goes away: the board at its last ticket says so where the cook looks.
  await hub.stop();
  await expect(page.getByText('No se puede conectar con el punto de venta principal. Reintentando…')).toBeInViewport();
  await expect(page.getByRole('status').filter({ hasText: 'Sin conexión en vivo. Reintentando…' })).toBeInViewport();
  await screenshot(page, 'kitchen', 'long-board-down-es');

  await toOldest.click();
  await expect(cards.first()).toBeInViewport();
  await expect(cards.first()).toBeFocused();
  await expect(toOldest).toHaveCount(0);
});

test('a press while the hub is down says at once that it waits, then for each ticket that it is made once the link is back, and it is', async ({ page, makeHub }) => {
  const hub = await makeHub({ lan: true });
  const k = await seedKitchen(hub);
  await sendOrder(hub, k, { tableId: k.table, lines: [burger(k)] });
  // a table whose name already says "Mesa"
  const areaId = (await hub.ok('GET', '/floor', undefined, { session: k.r.owner.session })).areas[0].id;
  const named = (await hub.ok('POST', '/tables', { areaId, name: 'Mesa 1', seats: 2, sort: 2 }, { session: k.r.owner.session })).id;
  await sendOrder(hub, k, { tableId: named, lines: [burger(k)] });
  await openKds(page, hub, k, k.cocina);
  const start = page.getByRole('article', { name: 'Comanda 1' }).getByRole('button', { name: `Empezar ${iso('Hamburguesa')}` });
  const second = page.getByRole('article', { name: 'Comanda 2' });
  await expect(start).toHaveText('Empezar');
  await expect(page.getByRole('article', { name: 'Comanda 1' })).toContainText('Mesa 5');
  await expect(second).toContainText('Mesa 1');
  await expect(second).not.toContainText('Mesa Mesa');

  await hub.stop();
  await expect(page.getByText('No se puede conectar con el punto de venta principal. Reintentando…')).toBeVisible();
  await start.click();
  await expect(start).toHaveText('Esperando…', { timeout: 300 });
  await screenshot(page, 'kitchen', 'press-waiting-es');
  const queued = (n: number) => page.getByText(`Comanda ${n}: el punto de venta principal no responde. Se marca en cuanto vuelva la conexión.`);
  await expect(queued(1)).toBeVisible();
  // the press is not over: it stays pressed, waiting, and no failure is said
  await expect(start).toHaveText('Esperando…');
  await second.getByRole('button', { name: `Empezar ${iso('Hamburguesa')}` }).click();
  await expect(queued(2)).toBeVisible();
  await second.getByRole('button', { name: /^Todo listo, comanda 2/ }).click();
  // one word for each ticket, each naming its own
  await expect(queued(2)).toHaveCount(1);
  await expect(page.getByText(/no se pudo cambiar/)).toHaveCount(0);

  // the hub is back: each press is made, once, and its word goes
  await hub.start();
  await expect(page.getByRole('article', { name: 'Comanda 2' })).toHaveCount(0, { timeout: 15_000 });
  await expect(page.getByRole('article', { name: 'Comanda 1' }).getByRole('button', { name: `Listo: ${iso('Hamburguesa')}` })).toBeVisible();
  await expect(queued(1)).toHaveCount(0);
  await expect(queued(2)).toHaveCount(0);
  const board = await hub.ok<any>('GET', '/kitchen', undefined, { session: k.r.owner.session });
  expect(board.active.map((x: any) => [x.number, x.items.map((i: any) => i.status)])).toEqual([['1', ['preparing']]]);
  expect(board.done.map((x: any) => [x.number, x.items.map((i: any) => i.status)])).toEqual([['2', ['ready']]]);
});

test('a bump the station cannot pass on (its link to the hub down) is made once the link answers again', async ({ page, makeHub }) => {
  const hub = await makeHub({ lan: true });
  const k = await seedKitchen(hub);
  await sendOrder(hub, k, { tableId: k.table, lines: [burger(k)] });
  await openKds(page, hub, k, k.cocina);
  const ticket = page.getByRole('article', { name: 'Comanda 1' });
  await expect(ticket).toBeVisible();
  // the station's proxy answers for a hub it cannot reach, every request, until the link is back
  let down = true;
  await page.route(/\/api\/v1\//, (r) => (down
    ? r.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: { code: 'hub_unreachable', message: 'Can’t reach the main POS. Retrying…' } }) })
    : r.continue()));
  await ticket.getByRole('button', { name: /^Todo listo, comanda 1/ }).click();
  await expect(page.getByText('Comanda 1: el punto de venta principal no responde. Se marca en cuanto vuelva la conexión.')).toBeVisible();
  await expect(ticket.getByRole('button', { name: /Todo listo, comanda 1/ })).toHaveText('Esperando…');
  down = false;
  await expect(ticket).toHaveCount(0, { timeout: 10_000 });
  await expect(page.getByText(/Comanda 1: el punto de venta principal no responde/)).toHaveCount(0);
  const board = await hub.ok<any>('GET', '/kitchen', undefined, { session: k.r.owner.session });
  expect(board.done.map((x: any) => x.items.map((i: any) => i.status))).toEqual([['ready']]);
});

test('a waiting board wakes only when a minute turns', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  await sendOrder(hub, k, { tableId: k.table, lines: [burger(k)] });
  const s = await hub.ok('POST', '/sessions/screen', { stationId: k.cocina }, { session: k.cook.session });
  const handoff = JSON.stringify({ session: s, stationId: k.cocina, name: 'Cocina' });
  // Every timer callback the page runs is counted.
  await page.addInitScript(() => {
    const w = window as any;
    w.__wakes = 0;
    const wrap = (real: any) => (fn: any, ms?: number, ...rest: unknown[]) =>
      real(() => {
        w.__wakes++;
        if (typeof fn === 'function') fn(...rest);
      }, ms);
    window.setTimeout = wrap(window.setTimeout.bind(window)) as typeof window.setTimeout;
    window.setInterval = wrap(window.setInterval.bind(window)) as typeof window.setInterval;
  });
  await openApp(page, hub, { shell: new ShellStub(hub, { take_area_handoff: () => handoff }), page: 'area' });
  await expect(page.getByRole('article', { name: 'Comanda 1' })).toContainText('0 min');
  await expect(page.getByRole('status').filter({ hasText: 'Conectado' })).toBeAttached();
  await page.waitForTimeout(500);
  const before = await page.evaluate(() => (window as any).__wakes);
  await page.waitForTimeout(5_000);
  const woken = (await page.evaluate(() => (window as any).__wakes)) - before;
  expect(woken, 'timer callbacks in 5 s').toBeLessThanOrEqual(1);
});

test('the board opens its sound at the first chime, not before, and closes it with the board', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  await page.addInitScript(() => {
    const w = window as any;
    w.__audio = { opened: 0, closed: 0 };
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      constructor(o?: AudioContextOptions) {
        super(o);
        w.__audio.opened++;
      }
      close() {
        w.__audio.closed++;
        return super.close();
      }
    };
  });
  const audio = () => page.evaluate(() => ({ ...(window as any).__audio }));
  await openApp(page, hub, { session: k.r.owner, hash: 'kitchen' });
  await expect(page.getByText('No hay comandas pendientes.')).toBeVisible();
  await page.waitForTimeout(1_500);
  expect(await audio()).toEqual({ opened: 0, closed: 0 });

  await sendOrder(hub, k, { tableId: k.table, lines: [burger(k)] });
  await expect(page.getByRole('article', { name: 'Comanda 1' })).toBeVisible();
  await expect.poll(audio).toEqual({ opened: 1, closed: 0 });

  // Another screen of the register: the board and its sound are gone.
  await page.getByRole('navigation').getByRole('button').filter({ hasNotText: 'Cocina' }).first().click();
  await expect(page.getByRole('article')).toHaveCount(0);
  await expect.poll(audio).toEqual({ opened: 1, closed: 1 });
});
