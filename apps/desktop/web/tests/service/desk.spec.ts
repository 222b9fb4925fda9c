// Two screens on one table: each screen's lines go onto the order as the hub
// holds it, never over what the other did, and lines typed for a table
// another screen took first are offered to that order, never kept for the
// next party.
import type { Browser, Page } from '@playwright/test';
import { expect, openApp, test, type Hub, type Person } from '../harness';
import { seedDining } from './fixture';

const table = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const lines = (page: Page) => page.getByRole('list', { name: 'Líneas' });

/** A second screen: its own browser context, so it keeps drafts of its own. */
async function screen(browser: Browser, hub: Hub, who: Person): Promise<Page> {
  const page = await (await browser.newContext({ locale: 'es-MX' })).newPage();
  await openApp(page, hub, { session: who, hash: 'floor' });
  return page;
}

async function openTable(page: Page, name: string) {
  await table(page, name).click();
  const covers = page.getByRole('group', { name: '¿Cuántos comensales?' });
  if (await covers.isVisible()) await covers.getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
}

const openOrders = async (hub: Hub, p: Person) => hub.ok<any[]>('GET', '/orders', undefined, { session: p.session }).then((l) => l.filter((o) => o.status === 'open'));

test('two screens on one order: a line sent on one shows on the other, and the other’s send adds to it', async ({ page, hub, browser }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const o = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables['2'], covers: 2, lines: [{ productId: d.products.guac, quantity: 1 }] }, as);
  await hub.ok('POST', `/orders/${o.id}/send`, { confirmLowStock: true }, as);

  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const other = await screen(browser, hub, d.cashier);
  await openTable(page, '2');
  await openTable(other, '2');

  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(lines(other)).toContainText('Caña');

  await tile(other, 'Agua').click();
  await other.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(other.getByRole('button', { name: 'Nuevo para llevar' })).toBeVisible();
  await expect(other.getByRole('alert')).toHaveCount(0);

  const held = await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as);
  const live = held.items.filter((i: any) => !i.voidedAt);
  expect(live.map((i: any) => i.name).sort()).toEqual(['Agua', 'Caña', 'Guacamole']);
  expect(live.every((i: any) => i.sentAt)).toBe(true);

  // opened again, the screen shows what the hub holds, under the hub's total
  await openTable(other, '2');
  await expect(lines(other).getByRole('listitem')).toHaveCount(3);
  await expect(other.getByLabel('Totales')).not.toContainText('sin enviar');
  await d.printer.stop();
});

test('lines typed for a table another screen took go onto its order on request, and never reach the next party', async ({ page, hub, browser }) => {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const other = await screen(browser, hub, d.cashier);
  await openTable(page, '1');
  await openTable(other, '1');
  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByRole('button', { name: 'Nuevo para llevar' })).toBeVisible();

  await tile(other, 'Agua').click();
  await other.getByRole('button', { name: 'Enviar a cocina' }).click();
  const offer = other.getByRole('alert').filter({ hasText: 'Otra pantalla ya abrió una orden en esta mesa' });
  await expect(offer).toBeVisible();
  await offer.getByRole('button', { name: 'Añadirlas a esa orden' }).click();
  await expect(lines(other)).toContainText('Caña');
  await other.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(other.getByRole('button', { name: 'Nuevo para llevar' })).toBeVisible();

  const open = await openOrders(hub, d.manager);
  expect(open).toHaveLength(1);
  const held = await hub.ok<any>('GET', `/orders/${open[0].id}`, undefined, { session: d.manager.session });
  expect(held.items.map((i: any) => i.name).sort()).toEqual(['Agua', 'Caña']);

  // the party pays and leaves: the free table opens empty on both screens
  await hub.ok('POST', '/shifts', { openingFloatCents: 0 }, { session: d.manager.session });
  await hub.ok('POST', `/orders/${held.id}/payments`, { method: 'card' }, { session: d.manager.session });
  await expect(table(other, '1')).toContainText('libre');
  await table(other, '1').click();
  await expect(lines(other)).not.toContainText('Agua');
  await expect(other.getByRole('group', { name: '¿Cuántos comensales?' })).toBeVisible();
  await d.printer.stop();
});

test('the lines of a table another screen took can stay as a takeout of their own', async ({ page, hub, browser }) => {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const other = await screen(browser, hub, d.cashier);
  await openTable(page, '3');
  await openTable(other, '3');
  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByRole('button', { name: 'Nuevo para llevar' })).toBeVisible();
  await tile(other, 'Agua').click();
  await other.getByRole('button', { name: 'Guardar' }).click();
  await other.getByRole('button', { name: 'Dejarlas como para llevar' }).click();
  await other.getByRole('button', { name: 'Guardar' }).click();
  await expect(other.getByText(/^Pedido #\d+ guardado\.$/)).toBeVisible();
  const open = await openOrders(hub, d.manager);
  expect(open.map((o) => o.type).sort()).toEqual(['dine_in', 'takeout']);
  await d.printer.stop();
});
