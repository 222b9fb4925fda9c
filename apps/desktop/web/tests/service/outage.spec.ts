// After a long outage a window is live again within a couple of seconds of
// the hub's return, and the outage's alert goes as soon as the link answers.
import { expect, openApp, screenshot, test } from '../harness';
import { seedDining } from './fixture';

test('back within a couple of seconds of the hub’s return however long it was away, and the outage’s alert goes with it', async ({ page, hub }) => {
  test.setTimeout(90_000);
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await expect(page.getByText('Conectado')).toBeVisible();
  await hub.stop();
  // a request fails meanwhile: the window says the main POS cannot be reached
  await page.getByRole('button', { name: 'Pedidos' }).click();
  await expect(page.getByRole('alert').first()).toBeVisible({ timeout: 15_000 });
  // long enough for a growing wait to have grown past the seconds that count
  await page.waitForTimeout(20_000);
  await hub.start();
  const back = Date.now();
  await expect(page.getByText('Conectado')).toBeVisible({ timeout: 15_000 });
  expect(Date.now() - back).toBeLessThan(3_500);
  await expect(page.getByRole('alert')).toHaveCount(0, { timeout: 3_000 });
  await d.printer.stop();
});

test('at 1280 × 800 the outage banner takes its room above the order and its buttons stay in the window', async ({ page, hub }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const d = await seedDining(hub, 'en');
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: /^1, / }).click();
  await page.getByRole('button', { name: '3 guests' }).click();
  await page.getByRole('tab', { name: 'Drinks' }).click();
  await page.getByRole('button', { name: /^Agua, / }).click();
  await hub.stop();
  const banner = page.locator('.banner-top[role="alert"]');
  await expect(banner).toBeVisible({ timeout: 15_000 });
  const bar = (await page.locator('header.topbar').boundingBox())!;
  expect((await banner.boundingBox())!.y + (await banner.boundingBox())!.height).toBeLessThanOrEqual(bar.y + 1);
  // the cart's last row and its total in view, nothing of the page scrolled away
  for (const name of ['Send to kitchen', 'Print bill', 'More actions']) {
    const b = (await page.getByRole('button', { name, exact: true }).boundingBox())!;
    expect(b.y + b.height, name).toBeLessThanOrEqual(800);
  }
  expect(await page.evaluate(() => document.scrollingElement!.scrollHeight)).toBeLessThanOrEqual(800);
  await screenshot(page, 'service', 'outage-order-1280-en');
  await d.printer.stop();
});
