// Two screens on one table sending at the same moment: each change is made
// on the version of the order its screen saw, so neither screen's line is
// lost and neither says something untrue about the send.
import type { Browser, Page } from '@playwright/test';
import { expect, openApp, screenshot, test, type Hub, type Person } from '../harness';
import { seedDining } from './fixture';

const table = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

async function screen(browser: Browser, hub: Hub, who: Person): Promise<Page> {
  const page = await (await browser.newContext({ locale: 'es-MX' })).newPage();
  await openApp(page, hub, { session: who, hash: 'floor' });
  return page;
}

async function openTable(page: Page, name: string) {
  await table(page, name).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
}

/** Holds each screen's whole-order write a moment, so both screens read the order before either writes. */
async function slowWrites(page: Page) {
  await page.route(/\/orders\/[^/?]+$/, async (r) => {
    if (r.request().method() === 'PUT') await new Promise((ok) => setTimeout(ok, 250));
    await r.continue();
  });
}

test('two screens sending the same table at the same moment: both lines reach the kitchen, and each screen says so', async ({ page, hub, browser }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const tables = ['1', '2', '3', '4', '5'];
  const orders: any[] = [];
  for (const n of tables) {
    const o = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables[n], covers: 2, lines: [{ productId: d.products.water, quantity: 1 }] }, as);
    await hub.ok('POST', `/orders/${o.id}/send`, { confirmLowStock: true }, as);
    orders.push(o);
  }
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const other = await screen(browser, hub, d.cashier);
  await slowWrites(page);
  await slowWrites(other);

  for (const [at, n] of tables.entries()) {
    await test.step(`table ${n}`, async () => {
      const o = orders[at];
      await openTable(page, n);
      await openTable(other, n);
      await tile(page, 'Caña').click();
      await tile(other, 'Agua').click();
      await Promise.all([
        page.getByRole('button', { name: 'Enviar a cocina' }).click(),
        other.getByRole('button', { name: 'Enviar a cocina' }).click(),
      ]);
      // the hub holds both screens' lines, all sent
      const held = () => hub.ok<any>('GET', `/orders/${o.id}`, undefined, as)
        .then((x) => x.items.filter((i: any) => !i.voidedAt).map((i: any) => `${i.name}${i.sentAt ? '' : ' (sin enviar)'}`).sort());
      await expect.poll(held, { timeout: 8_000 }).toEqual(['Agua', 'Agua', 'Caña']);
      // both leave the order for the floor, each with a word that is true
      for (const p of [page, other]) {
        await expect(p.getByRole('button', { name: 'Nuevo para llevar' })).toBeVisible();
        await expect(p.getByText(new RegExp(`Pedido #${o.number}: otra pantalla lo envió|Pedido #${o.number} enviado a cocina`))).toBeVisible();
      }
    });
  }
  await d.printer.stop();
});

test('a line both screens changed is not decided by either screen: the person picks which stays', async ({ page, hub, browser }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const o = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables['5'], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }] }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const other = await screen(browser, hub, d.cashier);
  await slowWrites(page);
  await openTable(page, '5');
  await openTable(other, '5');
  // the other screen makes it three while this one makes it two
  await page.getByRole('button', { name: 'Uno más de Caña' }).click();
  await other.getByRole('button', { name: 'Uno más de Caña' }).click();
  await other.getByRole('button', { name: 'Uno más de Caña' }).click();
  await other.getByRole('button', { name: 'Guardar' }).click();
  await expect(other.getByText(`Pedido #${o.number} guardado.`)).toBeVisible();
  // this screen learns of it (from the feed, or from the hub's refusal of a write on the old version) and asks
  const ask = page.getByRole('dialog', { name: 'Otra pantalla cambió la misma línea' });
  await expect(ask).toBeVisible();
  await expect(ask).toContainText('Caña');
  await expect(ask.getByRole('button', { name: 'La de esta pantalla: 2 unidades' })).toBeVisible();
  await screenshot(page, 'service', 'order-clash');
  await ask.getByRole('button', { name: 'La de la otra pantalla: 3 unidades' }).click();
  await expect(ask).toHaveCount(0);
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByRole('button', { name: 'Nuevo para llevar' })).toBeVisible();
  const held = await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as);
  const live = held.items.filter((i: any) => !i.voidedAt);
  expect(live.map((i: any) => [i.name, i.quantity, !!i.sentAt])).toEqual([['Caña', 3, true]]);
  await d.printer.stop();
});

test('lines added while another screen took the payment stay, on a new order for the table', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/shifts', { openingFloatCents: 0 }, as);
  const o = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables['6'], covers: 2, lines: [{ productId: d.products.water, quantity: 1 }] }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await openTable(page, '6');
  await tile(page, 'Caña').click();
  // the other screen closes the order with its payment before this one sends
  await hub.ok('POST', `/orders/${o.id}/payments`, { method: 'card' }, as);
  // the screen hears of it and keeps the line, on a new order for the table
  await expect(page.getByText(`El pedido #${o.number} se cerró en otra pantalla.`, { exact: false })).toBeVisible();
  await expect(page.getByRole('list', { name: 'Líneas' })).toContainText('Caña');
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByRole('button', { name: 'Nuevo para llevar' })).toBeVisible();
  const open = (await hub.ok<any[]>('GET', '/orders?status=open', undefined, as)).filter((x) => x.tableName === '6');
  expect(open).toHaveLength(1);
  const fresh = await hub.ok<any>('GET', `/orders/${open[0].id}`, undefined, as);
  expect(fresh.items.map((i: any) => [i.name, !!i.sentAt])).toEqual([['Caña', true]]);
  await d.printer.stop();
});

test('a whole-order write whose answer is lost while another screen adds a line: sent again with its key, nothing undone or doubled', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  // whether the write reached the hub before its answer was lost, the dish the other screen adds meanwhile (the
  // same dish as this screen's is what the order as it stands cannot tell apart from this screen's own), and how
  // often the answer is lost: once, the client sends it again itself; three times, the desk asks again
  const cases = [
    { n: '3', reached: true, dish: 'guac', lost: 1 },
    { n: '4', reached: false, dish: 'guac', lost: 1 },
    { n: '5', reached: true, dish: 'beer', lost: 3 },
    { n: '6', reached: false, dish: 'beer', lost: 3 },
  ] as const;
  const orders: Record<string, any> = {};
  for (const { n } of cases) {
    orders[n] = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables[n], covers: 2, lines: [{ productId: d.products.water, quantity: 1 }] }, as);
    await hub.ok('POST', `/orders/${orders[n].id}/send`, { confirmLowStock: true }, as);
  }
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  for (const { n, reached, dish, lost } of cases) {
    await test.step(`${reached ? 'made, its answer lost' : 'lost on its way to the hub'} ${lost}×; the other screen adds ${dish}`, async () => {
      const o = orders[n];
      await openTable(page, n);
      await tile(page, 'Caña').click();
      let left: number = lost;
      const writes = /\/orders\/[^/?]+$/;
      await page.route(writes, async (r) => {
        if (r.request().method() !== 'PUT' || left <= 0) return r.continue();
        if (reached) await r.fetch();
        if (left-- === lost) {
          // meanwhile another screen adds a line to the order as it then stands
          const now = await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as);
          const lines = now.items.filter((i: any) => !i.voidedAt).map((i: any) => ({ itemId: i.id, productId: i.productId, quantity: i.quantity }));
          await hub.ok('PUT', `/orders/${o.id}`, { type: 'dine_in', tableId: d.tables[n], covers: 2, lines: [...lines, { productId: d.products[dish], quantity: 1 }] }, as);
        }
        await r.abort('connectionreset');
      });
      await page.getByRole('button', { name: 'Guardar' }).click();
      await expect(page.getByText(`Pedido #${o.number} guardado.`)).toBeVisible();
      const theirs = dish === 'beer' ? 'Caña' : 'Guacamole';
      const held = await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as);
      expect(held.items.filter((i: any) => !i.voidedAt).map((i: any) => [i.name, i.quantity]).sort()).toEqual([['Agua', 1], ['Caña', 1], [theirs, 1]].sort());
      const lines = page.getByRole('list', { name: 'Líneas' }).getByRole('listitem');
      await expect(lines).toHaveCount(3);
      await expect(lines.filter({ hasText: 'Caña' })).toHaveCount(theirs === 'Caña' ? 2 : 1);
      await expect(lines.filter({ hasText: 'Guacamole' })).toHaveCount(theirs === 'Caña' ? 0 : 1);
      await page.unroute(writes);
      await page.getByRole('button', { name: 'Volver a la sala' }).click();
    });
  }
  await d.printer.stop();
});
