// The top bar at the window's smallest size: every screen reachable, nothing
// scrolling sideways, the requests badge and the offline text showing, and
// "Lock" in view however long the names are.
import { test, expect, openApp, screenshot, seedRestaurant, addStaff, freshSession, hardNames, type Hub, type Restaurant } from '../harness';
import type { Page } from '@playwright/test';

async function pendingRequests(hub: Hub, r: Restaurant, n: number) {
  const as = { session: r.owner.session };
  const area = await hub.ok('POST', '/areas', { name: 'Sala' }, as);
  for (let i = 1; i <= n; i++) {
    const table = await hub.ok('POST', '/tables', { areaId: area.id, name: String(i), seats: 4, sort: i }, as);
    await hub.ok('POST', '/service-requests', { tableId: table.id, kind: 'call' }, as);
  }
}

/** The bar holds its row inside the window; each tab shows or is in "More"; Lock is fully in view. */
async function expectBarFits(page: Page, tabs: string[], lock: string) {
  const overflow = await page.evaluate(() => {
    const bar = document.querySelector('header.topbar') as HTMLElement;
    return {
      page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      bar: bar.scrollWidth - bar.clientWidth,
      barHeight: bar.getBoundingClientRect().height,
    };
  });
  expect(overflow.page).toBeLessThanOrEqual(0);
  expect(overflow.bar).toBeLessThanOrEqual(0);
  expect(overflow.barHeight).toBeLessThanOrEqual(61);
  const box = await page.getByRole('button', { name: lock }).boundingBox();
  expect(box!.x + box!.width).toBeLessThanOrEqual(1024);
  const nav = page.locator('header.topbar').getByRole('navigation');
  const more = nav.getByRole('button', { name: /^(Más|More)/ });
  for (const name of tabs) {
    const tab = nav.getByRole('button', { name, exact: true });
    if (await tab.isVisible()) {
      const b = (await tab.boundingBox())!;
      expect(b.x + b.width, `${name} is whole`).toBeLessThanOrEqual(1024);
      continue;
    }
    await more.click();
    await expect(tab).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(tab).toBeHidden();
    // the menu closed under the focus: it stays in the bar
    await expect(more).toBeFocused();
  }
}

for (const lang of ['es', 'en'] as const) {
  test(`at 1024 × 700 the bar shows every screen, the badge and the offline text (${lang})`, async ({ page, hub }) => {
    await page.setViewportSize({ width: 1024, height: 700 });
    const r = await seedRestaurant(hub, { locale: lang });
    await pendingRequests(hub, r, 3);
    const es = lang === 'es';
    const tabs = es ? ['Sala', 'Pedidos', 'Solicitudes', 'Turno', 'Cocina', 'Gestión'] : ['Floor', 'Orders', 'Requests', 'Shift', 'Kitchen', 'Back office'];
    await page.routeWebSocket(/\/ws$/, (ws) => ws.close());
    await openApp(page, hub, { session: r.owner, hash: 'floor' });
    await expect(page.getByText(es ? 'Sin conexión en vivo. Reintentando…' : 'Live updates lost. Retrying…')).toBeVisible();
    await expect(page.getByRole('button', { name: es ? 'Solicitudes: 3' : 'Requests: 3' })).toBeVisible();
    const lock = es ? 'Bloquear la pantalla (Ana Torres)' : 'Lock the screen (Ana Torres)';
    await expectBarFits(page, tabs, lock);
    await page.evaluate(() => (location.hash = '#/office'));
    await expect(page.getByRole('button', { name: es ? 'Solicitudes: 3' : 'Requests: 3' })).toBeVisible();
    await expectBarFits(page, tabs, lock);
    await screenshot(page, 'getting-in', `topbar-1024-${lang}`, { audit: ['header.topbar'] });

    // the screen chosen in "More" shows in the bar, highlighted
    const nav = page.locator('header.topbar').getByRole('navigation');
    const more = nav.getByRole('button', { name: es ? /^Más/ : /^More/ });
    if (await more.isVisible()) {
      await more.click();
      const hidden = nav.locator('#topbar-more button').first();
      const name = (await hidden.textContent())!.trim();
      await hidden.click();
      // its tab takes a place in the bar, or "More" shows that it holds it
      const inBar = nav.getByRole('button', { name, exact: true });
      await expect(inBar.or(more.and(page.locator('[data-holds-current=true]')))).toBeVisible();
      if (await inBar.isVisible()) await expect(inBar).toHaveAttribute('aria-current', 'page');
      await expectBarFits(page, tabs, lock);
    }
  });
}

test('names of the longest lengths keep Lock in view, on one line, whole on hover', async ({ page, hub }) => {
  await page.setViewportSize({ width: 1024, height: 700 });
  const place = hardNames('restaurant');
  const person = hardNames('staff');
  const r = await seedRestaurant(hub, { name: place.long });
  const m = await addStaff(hub, r, { name: person.long, role: 'manager', pin: '2468' });
  await openApp(page, hub, { session: await freshSession(hub, m), hash: 'office' });
  const lock = page.getByRole('button', { name: `Bloquear la pantalla (${person.long})` });
  await expect(lock).toBeVisible();
  const box = (await lock.boundingBox())!;
  expect(box.x + box.width).toBeLessThanOrEqual(1024);
  const bar = page.locator('header.topbar');
  await expect(bar.locator('bdi[title]').first()).toHaveAttribute('title', place.long);
  expect((await bar.boundingBox())!.height).toBeLessThanOrEqual(61);
  await screenshot(page, 'getting-in', 'topbar-long-names-es', { audit: ['header.topbar'] });
});

test('a screen picked in "Más" keeps the focus on its tab, not on the page', async ({ page, hub }) => {
  await page.setViewportSize({ width: 1024, height: 700 });
  // a long name and the offline words leave no room for every tab
  const r = await seedRestaurant(hub, { ownerName: 'Ana María de los Ángeles Torres Villanueva' });
  await page.routeWebSocket(/\/ws$/, (ws) => ws.close());
  await openApp(page, hub, { session: r.owner, hash: 'floor' });
  const nav = page.locator('header.topbar').getByRole('navigation');
  const more = nav.getByRole('button', { name: /^Más/ });
  await more.click();
  const item = page.locator('#topbar-more button').last();
  const name = (await item.textContent())!.trim();
  await item.focus();
  await page.keyboard.press('Enter');
  await expect(nav.getByRole('button', { name, exact: true })).toBeFocused();
});
