// After a long outage a window is live again within a couple of seconds of
// the hub's return, and the outage's alert goes as soon as the link answers.
import { expect, openApp, test } from '../harness';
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
