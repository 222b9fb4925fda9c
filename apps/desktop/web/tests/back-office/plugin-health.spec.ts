// The plugin screen says what the service does not hear: a linked plugin
// whose push channel is up while the service's API fails is not "online",
// the updates that wait are counted, and the owner who linked again is told
// that updates of that time were not sent. The hub's answer is the real one
// with the plugin's state put in.
import { expect, screenshot, seedRestaurant, test } from '../harness';
import { openAs } from './fixtures';

test('the plugin screen tells the service\u2019s state in words', async ({ page, hub }) => {
  const r = await seedRestaurant(hub, { locale: 'en' });
  const since = Date.now() - 5 * 60_000;
  await page.route('**/api/v1/plugins', async (route) => {
    const res = await route.fetch();
    const list = await res.json();
    await route.fulfill({
      response: res,
      json: list.map((p: any) => ({
        ...p, enabled: true, connected: true, online: true,
        health: {
          channel: true, api: 'failing', apiSince: since, apiProblem: 'cloud: /api/hub/orders/pre-3/accept answered 429 Too Many Requests',
          waiting: 2, waitingSince: since, unsentWhileUnlinked: true, refused: [],
        },
      })),
    });
  });
  await openAs(page, hub, r.owner, 'office/plugins');
  await expect(page.getByText('Connected, but what is sent does not reach the service right now.')).toBeVisible();
  await expect(page.getByText('Connected and online.')).toHaveCount(0);
  await expect(page.getByText(/The service has not answered as it should since .*429 Too Many Requests\./)).toBeVisible();
  await expect(page.getByText(/^2 updates wait to reach the service since /)).toBeVisible();
  await expect(page.getByText('While it was not connected, the updates of that time’s orders were not sent to the service.')).toBeVisible();
  await screenshot(page, 'back-office', 'plugin-service-unwell-en');
});
