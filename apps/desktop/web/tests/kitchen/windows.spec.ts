// Where the board lives outside the register's own tab: a kitchen-display
// device, which nobody signs in to, and an area window that the register
// opens with a session of its own.
import { expect, freshSession, openApp, screenshot, ShellStub, test } from '../harness';
import { iso, openKds, seedKitchen, sendOrder } from './fixture';

test('a kitchen-display device opens straight to its board, keeps its work area, and marks lines without anyone signed in', async ({ page, makeHub }) => {
  const hub = await makeHub({ lan: true });
  const k = await seedKitchen(hub, 'en');
  await openKds(page, hub, k);
  await expect(page.getByRole('heading', { name: 'Which work area does this screen show?' })).toBeVisible();
  await expect(page.getByRole('main', { name: 'Who are you?' })).toHaveCount(0);
  const area = page.getByRole('button', { name: 'Kitchen', exact: true });
  await area.waitFor();  // the work areas, not the list still loading
  await screenshot(page, 'kitchen', 'kds-area-en');
  await area.click();
  await expect(page.getByRole('heading', { name: 'Kitchen' })).toBeVisible();
  await expect(page.getByRole('status').filter({ hasText: 'Connected' })).toBeVisible();

  await sendOrder(hub, k, { customer: { name: 'Lucía' }, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Medium'] }], ingredients: [{ ingredientId: k.burger.onion, change: 'remove' }] }] });
  const t = page.getByRole('article', { name: 'Ticket 1' });
  await expect(t).toBeVisible({ timeout: 1_000 });
  await expect(t).toContainText('Takeout · Lucía');
  await expect(t).toContainText('no Onion');
  await t.getByRole('button', { name: `Start ${iso('Burger')}` }).click();
  await expect(t.getByRole('button', { name: `Mark ready ${iso('Burger')}` })).toBeVisible();
  const board = await hub.ok('GET', '/kitchen', undefined, { session: k.cook.session });
  expect(board.active[0].items[0].status).toBe('preparing');
  await screenshot(page, 'kitchen', 'board-en');

  // After a restart of the window it is the same board again, with no question and no lock screen.
  await page.reload();
  await expect(page.getByRole('article', { name: 'Ticket 1' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Kitchen' })).toBeVisible();
  await page.getByRole('combobox', { name: 'Work area' }).selectOption({ label: iso('Bar') });
  await expect(page.getByText('No tickets waiting.')).toBeVisible();
});

test('an area window takes the handoff once, outlives the register being locked, and closes when its session ends', async ({ page, browser, hub }) => {
  const k = await seedKitchen(hub);
  const main = new ShellStub(hub, { open_area_window: () => null });
  await openApp(page, hub, { shell: main, session: await freshSession(hub, k.cook), hash: 'kitchen' });
  await expect(page.getByRole('heading', { name: 'Cocina' })).toBeVisible();
  await page.getByRole('button', { name: 'Abrir en su propia ventana' }).click();
  await expect.poll(() => main.called('open_area_window').length).toBe(1);
  const { args } = main.called('open_area_window')[0];
  expect(args).toMatchObject({ stationId: k.cocina, title: 'tavlo · Cocina' });
  const handoff = JSON.parse(args.handoff);
  expect(handoff).toMatchObject({ stationId: k.cocina, name: 'Cocina', session: { staff: { id: k.cook.id } } });
  // A session of its own: not the register's.
  expect(handoff.session.token).not.toBe(k.cook.session);

  // The window's page: the handoff the first time it asks, nothing after.
  let given = false;
  const shell = new ShellStub(hub, {
    take_area_handoff: () => {
      if (given) return null;
      given = true;
      return args.handoff;
    },
  });
  const area = await browser.newPage();
  await area.addInitScript(() => {
    window.close = () => {
      (window as any).__closed = true;
    };
  });
  await openApp(area, hub, { shell, page: 'area', query: `station=${encodeURIComponent(k.cocina)}` });
  await expect(area.getByRole('heading', { name: 'Cocina' })).toBeVisible();
  await expect(area.getByRole('status')).toContainText('Conectado');

  // The register locks; the window goes on showing new tickets.
  await page.getByRole('button', { name: 'Bloquear la pantalla (Rosa)' }).click();
  await expect(page.getByRole('main', { name: '¿Quién eres?' })).toBeVisible();
  await sendOrder(hub, k, { tableId: k.table, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Al punto'] }] }] });
  await expect(area.getByRole('article', { name: 'Comanda 1' })).toBeVisible();
  await screenshot(area, 'kitchen', 'area-window-es');

  // Reloaded, it has no handoff left: the address and the kept session carry it.
  await area.reload();
  await expect(area.getByRole('article', { name: 'Comanda 1' })).toBeVisible();
  expect(shell.called('take_area_handoff').length).toBe(2);

  // Its session ends at the hub: the next change it loads tells it, and it closes.
  await hub.ok('DELETE', '/sessions/current', undefined, { session: handoff.session.token });
  await sendOrder(hub, k, { customer: { name: 'Pedro' }, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Poco hecha'] }] }] });
  await expect(area.getByText('La sesión de esta ventana terminó. Puedes cerrarla.')).toBeVisible();
  expect(await area.evaluate(() => (window as any).__closed)).toBe(true);
  await area.close();
});

test('an area window whose session runs out closes even when no ticket comes', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  const s = await hub.ok('POST', '/sessions/screen', { stationId: k.barra }, { session: k.barman.session });
  // The hub's session lasts 12 hours; this handoff says it ends in five seconds.
  const handoff = JSON.stringify({ session: { ...s, expiresAt: Date.now() + 5_000 }, stationId: k.barra, name: 'Barra' });
  await page.addInitScript(() => {
    window.close = () => {
      (window as any).__closed = true;
    };
  });
  await openApp(page, hub, { shell: new ShellStub(hub, { take_area_handoff: () => handoff }), page: 'area' });
  await expect(page.getByRole('heading', { name: 'Barra' })).toBeVisible();
  await expect(page.getByText('La sesión de esta ventana terminó. Puedes cerrarla.')).toBeVisible({ timeout: 10_000 });
  expect(await page.evaluate(() => (window as any).__closed)).toBe(true);
});
