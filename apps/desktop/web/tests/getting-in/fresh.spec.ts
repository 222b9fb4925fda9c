import { test, expect, openApp, seedRestaurant, freshSession } from '../harness';

// What a screen shows is what the hub holds now: after a quick hand-over and
// after a change made elsewhere while no screen held the data.

test('a sign-in a moment after a lock loads every screen again', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const as = { session: r.owner.session };
  const area = await hub.ok('POST', '/areas', { name: 'Sala' }, as);
  await hub.ok('POST', '/tables', { areaId: area.id, name: '7', seats: 4, sort: 1 }, as);
  await hub.ok('POST', '/categories', { name: 'Bebidas', color: '#2471a3' }, as);
  await openApp(page, hub, { session: await freshSession(hub, r.owner), hash: 'floor' });
  await expect(page.getByRole('button', { name: /^7, libre/ })).toBeVisible();
  for (const wait of [0, 1000]) {
    await page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' }).click();
    await page.getByRole('button', { name: /Ana Torres/ }).click();
    await page.waitForTimeout(wait);
    for (const d of r.owner.pin) await page.keyboard.press(d);
    await expect(page.getByRole('button', { name: /^7, libre/ })).toBeVisible();
  }
  await page.evaluate(() => (location.hash = '#/office/menu'));
  await expect(page.getByText('Bebidas').first()).toBeVisible();
});

test('a change made elsewhere while no screen held the data shows on the next screen', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const as = { session: r.owner.session };
  await hub.ok('POST', '/categories', { name: 'Bebidas', color: '#2471a3' }, as);
  await openApp(page, hub, { session: r.owner, hash: 'office/menu' });
  await expect(page.getByText('Bebidas').first()).toBeVisible();
  // to a screen that holds no menu, a category made meanwhile, and back before the copy would go
  await page.evaluate(() => (location.hash = '#/office/activity'));
  await hub.ok('POST', '/categories', { name: 'Postres', color: '#c0392b' }, as);
  await page.waitForTimeout(400);
  await page.evaluate(() => (location.hash = '#/office/menu'));
  await expect(page.getByText('Postres').first()).toBeVisible({ timeout: 3000 });
});
