// What staff met on the service screens besides the money: who lands where
// after a lock, refusals and empty screens that say the way on, names shown
// as they are, and every dialog and panel by keyboard.
import type { Page } from '@playwright/test';
import { addStaff, expect, freshSession, openApp, screenshot, seedRestaurant, test } from '../harness';
import { seedDining } from './fixture';

const table = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

test('after a lock, another person starts on their own first screen', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const waiter = await addStaff(hub, d.r, { name: 'Luis', role: 'waiter', pin: '4444' });
  await openApp(page, hub, { session: await freshSession(hub, d.cashier), hash: 'shift' });
  await expect(page.getByRole('heading', { name: 'No hay ningún turno abierto' })).toBeVisible();
  await page.getByRole('button', { name: 'Bloquear la pantalla (Carlos)' }).click();
  await page.getByRole('button', { name: /Luis/ }).click();
  await page.keyboard.type(waiter.pin);
  await expect(page.getByRole('button', { name: 'Bloquear la pantalla (Luis)' })).toBeVisible();
  await expect(table(page, '1')).toBeVisible();
  await expect(page.getByText('Tu puesto no permite hacer esto.')).toHaveCount(0);
  await d.printer.stop();
});

test('the online tab goes from a register whose tabs all show when the plugin is turned off', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: true }, { session: d.r.owner.session });
  await openApp(page, hub, { session: d.cashier, hash: 'floor' });
  const tab = page.getByRole('button', { name: 'Pedidos en línea', exact: true });
  await expect(tab).toBeVisible();
  await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: false }, { session: d.r.owner.session });
  await expect(tab).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Turno', exact: true })).toBeVisible();
  await d.printer.stop();
});

test('a session ended elsewhere locks the screen and says why', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const session = await freshSession(hub, d.cashier);
  await openApp(page, hub, { session, hash: 'floor' });
  await expect(table(page, '1')).toBeVisible();
  await hub.ok('DELETE', '/sessions/current', undefined, { session: session.session });
  // the feed may lock the screen before the next request does: then the tab is gone
  await page.getByRole('button', { name: 'Pedidos', exact: true }).click({ timeout: 3000 }).catch(() => undefined);
  const why = page.getByText('Tu sesión se cerró en otro sitio o caducó, así que la pantalla se bloqueó. Vuelve a entrar con tu PIN.');
  await expect(why).toBeVisible();
  await page.getByRole('button', { name: /Carlos/ }).click();
  await page.keyboard.type(d.cashier.pin);
  await expect(page.getByRole('button', { name: 'Bloquear la pantalla (Carlos)' })).toBeVisible();
  await expect(why).toHaveCount(0);
  // a lock someone asked for needs no reason
  await page.getByRole('button', { name: 'Bloquear la pantalla (Carlos)' }).click();
  await expect(page.getByRole('button', { name: /Carlos/ })).toBeVisible();
  await expect(why).toHaveCount(0);
  await d.printer.stop();
});

test('refusals and empty screens name what is missing and the way to it', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const waiter = await addStaff(hub, r, { name: 'Luis', role: 'waiter', pin: '4444' });
  // a new restaurant: no tables, no dishes
  await openApp(page, hub, { session: r.owner, hash: 'floor' });
  await expect(page.getByText('Aún no hay mesas.')).toBeVisible();
  await screenshot(page, 'service', 'floor-empty-es');
  await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
  await expect(page.getByText('La carta aún no tiene platos.')).toBeVisible();
  await page.getByRole('button', { name: 'Crear platos en Gestión' }).click();
  await expect(page).toHaveURL(/#\/office\/menu/);
  await page.getByRole('button', { name: 'Sala', exact: true }).click();
  await page.getByRole('button', { name: 'Crear zonas y mesas en Gestión' }).click();
  await expect(page).toHaveURL(/#\/office\/floor/);
  // those who cannot make them are told whom to ask
  const other = await page.context().newPage();
  await openApp(other, hub, { session: waiter, hash: 'floor' });
  await expect(other.getByText(/Pide al dueño o a un encargado que añada mesas/)).toBeVisible();
  await expect(other.getByRole('button', { name: 'Crear zonas y mesas en Gestión' })).toHaveCount(0);
  await other.close();
});

test('a request whose dish left the menu names the dish; online orders turned off say so', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/service-requests', {
    kind: 'order', tableId: d.tables['4'], covers: 3,
    lines: [{ productId: d.products.water, quantity: 1 }, { productId: d.products.guac, quantity: 2 }],
  }, as);
  await hub.ok('DELETE', `/products/${d.products.guac}`, undefined, { session: d.r.owner.session });
  await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: true }, { session: d.r.owner.session });
  await openApp(page, hub, { session: d.manager, hash: 'requests' });
  const card = page.getByRole('listitem', { name: 'Pedido desde la mesa, 4' });
  await expect(card).toContainText('3 comensales');
  await page.getByRole('button', { name: 'Aceptar la solicitud de 4' }).click();
  await expect(page.getByRole('alert')).toHaveText('Guacamole ya no está en la carta: la solicitud sigue pendiente. Pide a la mesa otra cosa o descártala.');
  await expect(card).toBeVisible();

  await page.getByRole('button', { name: 'Pedidos en línea', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Pedidos en línea' })).toBeVisible();
  await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: false }, { session: d.r.owner.session });
  await expect(page.getByText('Los pedidos en línea están desactivados: se activan en Gestión, en complementos.')).toBeVisible();
  await expect(page.getByText('Tu puesto no permite hacer esto.')).toHaveCount(0);
  // and the registers' tab goes with it
  await expect(page.getByRole('button', { name: 'Pedidos en línea', exact: true })).toHaveCount(0);
  await d.printer.stop();
});

test('two requests of one table have names of their own; a dish gone from the menu is named when the table has an order', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/orders', { type: 'dine_in', tableId: d.tables['4'], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }, { productId: d.products.beer, quantity: 2, notes: 'fría' }] }, as);
  for (const lines of [[{ productId: d.products.water, quantity: 1 }, { productId: d.products.guac, quantity: 1 }], [{ productId: d.products.water, quantity: 2 }]])
    await hub.ok('POST', '/service-requests', { kind: 'order', tableId: d.tables['4'], lines }, as);
  await hub.ok('DELETE', `/products/${d.products.guac}`, undefined, { session: d.r.owner.session });
  await openApp(page, hub, { session: d.manager, hash: 'requests' });
  const first = page.getByRole('listitem', { name: 'Pedido desde la mesa, 4 (1)' });
  await expect(first).toBeVisible();
  await expect(page.getByRole('listitem', { name: 'Pedido desde la mesa, 4 (2)' })).toBeVisible();
  await first.getByRole('button', { name: 'Aceptar la solicitud de 4' }).click();
  await expect(page.getByRole('alert')).toContainText('Guacamole ya no está en la carta');
  await d.printer.stop();
});

test('names as they are: a table called "Mesa 1", the rooms of the move list', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.r.owner.session };
  const terrace = await hub.ok('POST', '/areas', { name: 'Terraza' }, as);
  await hub.ok('POST', '/tables', { areaId: terrace.id, name: 'Mesa 1', seats: 2, sort: 1 }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('tab', { name: 'Terraza' }).click();
  await table(page, 'Mesa 1').click();
  await expect(page.getByRole('heading', { name: 'Mesa 1', exact: true })).toBeVisible();
  await page.getByRole('button', { name: '1 comensal', exact: true }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Agua').click();
  await page.getByRole('button', { name: 'Guardar' }).click();
  await expect(page.getByRole('heading', { name: 'Mesa 1 · #1', exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
  await page.getByRole('button', { name: 'Cambiar de mesa' }).click();
  const move = page.getByRole('group', { name: 'Cambiar de mesa' });
  await expect(move.getByRole('group', { name: 'Sala' }).getByRole('button')).toHaveCount(6);
  await expect(move.getByRole('group', { name: 'Terraza' })).toHaveCount(0);
  await move.getByRole('button', { name: 'Sala: 3' }).click();
  await expect(page.getByText('Pasado a 3.')).toBeVisible();
  await d.printer.stop();
});

test('by keyboard: tab lists, panels and modes that Escape closes, the manager PIN typed', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  await openApp(page, hub, { session: d.cashier, hash: 'floor' });
  // a tab list holds only its tabs
  await expect(page.getByRole('tablist', { name: 'Zonas' }).getByRole('button')).toHaveCount(0);
  await page.getByRole('button', { name: 'Juntar mesas' }).click();
  await expect(page.getByRole('button', { name: 'Juntar mesas' })).toHaveAttribute('aria-pressed', 'true');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('button', { name: 'Juntar mesas' })).toHaveAttribute('aria-pressed', 'false');

  await table(page, '1').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await expect(page.getByRole('tablist', { name: 'Categorías' }).getByRole('button')).toHaveCount(0);
  await page.getByRole('tab', { name: 'Cocina' }).focus();
  await page.keyboard.press('ArrowRight');
  await expect(page.getByRole('tab', { name: 'Bebidas' })).toBeFocused();
  await expect(page.getByRole('tab', { name: 'Bebidas' })).toHaveAttribute('aria-selected', 'true');
  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await table(page, '1').click();
  await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
  await expect(page.getByRole('region', { name: 'Opciones del pedido' })).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('region', { name: 'Opciones del pedido' })).toBeHidden();

  // a void the cashier may not make: the manager approves by keyboard, and Escape gives up
  await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
  await page.getByRole('button', { name: 'Anular una línea' }).click();
  await page.getByRole('radio', { name: /Caña/ }).click();
  await page.getByRole('radio', { name: 'No preparado (vuelve al stock)' }).click();
  await page.getByRole('button', { name: 'Plato equivocado' }).click();
  await page.getByRole('button', { name: 'Anular línea' }).click();
  const dialog = page.getByRole('dialog', { name: 'Autorización de un encargado' });
  await expect(dialog).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
  await page.getByRole('button', { name: 'Anular línea' }).click();
  await dialog.getByRole('button', { name: 'Marta', exact: true }).click();
  await page.keyboard.type('2222');
  await expect(dialog).toBeHidden();
  await expect(page.getByText('Línea anulada.')).toBeVisible();
  await d.printer.stop();
});

test('tables joined for a party stand free again once its order is paid, here and on another screen', async ({ page, hub, context }) => {
  const d = await seedDining(hub);
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const other = await context.newPage();
  await openApp(other, hub, { session: await freshSession(hub, d.cashier), hash: 'floor' });
  await page.getByRole('button', { name: 'Juntar mesas' }).click();
  await table(page, '1').click();
  await table(page, '2').click();
  await expect(table(page, '2')).toHaveAccessibleName(/junto a 1/);
  await expect(table(other, '2')).toHaveAccessibleName(/junto a 1/);

  await table(page, '1').click();
  await page.getByRole('button', { name: '4 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Agua').click();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  await page.getByRole('button', { name: /^Cobrar .* Efectivo$/ }).click();
  await expect(page.getByRole('heading', { name: 'El pedido #1 está pagado' })).toBeVisible();
  await page.getByRole('button', { name: 'Hecho' }).click();
  for (const p of [page, other]) {
    for (const n of ['1', '2']) await expect(table(p, n)).toHaveAccessibleName(/libre/);
  }
  // the next party sits at the table that was joined
  await table(page, '2').click();
  await expect(page.getByRole('group', { name: '¿Cuántos comensales?' })).toBeVisible();
  await d.printer.stop();
});
