// A press whose answer is lost ends in words that are true: asked again with
// the same key, the hub answers what it did and the screen shows it done;
// while nobody knows, the screen says so instead of done or not done.
import type { Page } from '@playwright/test';
import { expect, openApp, test } from '../harness';
import { seedDining } from './fixture';

const table = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

/** A relay of the test's own: the request reaches the hub, its answer never reaches the page. */
async function loseAnswers(page: Page, path: RegExp, times: number) {
  let left = times;
  await page.route(path, async (r) => {
    if (r.request().method() !== 'POST' || left <= 0) return r.continue();
    left--;
    await r.fetch().catch(() => undefined);
    await r.abort('connectionreset');
  });
}

test('a send whose answer is lost is asked again with the same key: done once, and said so', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '1').click();
  await page.getByRole('group', { name: '¿Cuántos comensales?' }).getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  // every answer of the send lost until the person presses again
  await loseAnswers(page, /\/orders\/[^/]+\/send$/, 100);
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByText('El punto de venta principal no respondió, así que aún no se sabe si se hizo.', { exact: false })).toBeVisible();
  await expect(page.getByText(/enviado a cocina/)).toHaveCount(0);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByText(/Pedido #\d+ enviado a cocina\./)).toBeVisible();
  const open = await hub.ok<any[]>('GET', '/orders?status=open', undefined, as);
  const o = await hub.ok<any>('GET', `/orders/${open[0].id}`, undefined, as);
  expect(o.items.map((i: any) => [i.name, !!i.sentAt])).toEqual([['Caña', true]]);
  await d.printer.stop();
});
