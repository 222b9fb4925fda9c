// The order screen tells the truth about the order as it happens: the total
// follows each tap at once, and after the hub comes back the open order is
// quoted again and the outage's errors go.
import type { Page } from '@playwright/test';
import { expect, openApp, test, type Hub } from '../harness';
import { euro, seedDining } from './fixture';

const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

/** The dining room, a manager's window on a new takeout, the drinks in view. */
async function takeout(page: Page, hub: Hub) {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  return d;
}

test('the first tap is quoted at once, without waiting on a timer, and a cart quoted before is not asked again', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await page.clock.install();
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  // time stands still from here: only a quote asked at the tap can answer
  await page.clock.pauseAt(Date.now() + 60_000);
  await tile(page, 'Caña').click();
  await expect(page.getByLabel('Totales')).toContainText(euro(250));
  // a burst: the later taps fold into the quotes that follow
  await page.clock.resume();
  await tile(page, 'Agua').click();
  await tile(page, 'Caña').click();
  await expect(page.getByLabel('Totales')).toContainText(euro(650));
  // a cart quoted before (a line added and taken off again) shows its total without asking the hub
  const quotes: string[] = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/orders/quote')) quotes.push(r.url()); });
  await page.getByRole('button', { name: 'Uno más de Agua' }).click();
  await expect(page.getByLabel('Totales')).toContainText(euro(800));
  await page.getByRole('button', { name: 'Uno menos de Agua' }).click();
  await expect(page.getByLabel('Totales')).toContainText(euro(650));
  expect(quotes).toHaveLength(1);
  await d.printer.stop();
});

test('after the hub comes back the open order is quoted again and the outage errors go', async ({ page, hub }) => {
  const d = await takeout(page, hub);
  await tile(page, 'Caña').click();
  await expect(page.getByLabel('Totales')).toContainText(euro(250));
  await hub.stop();
  await tile(page, 'Agua').click();
  await page.getByRole('button', { name: 'Guardar' }).click();
  await expect(page.getByRole('alert').first()).toBeVisible();
  await hub.start();
  await expect(page.getByLabel('Totales')).toContainText(euro(400), { timeout: 15_000 });
  await expect(page.getByRole('alert')).toHaveCount(0);
  await d.printer.stop();
});

test('with the hub away, a line taken off shows no price or total of the cart before', async ({ page, hub }) => {
  const d = await takeout(page, hub);
  await tile(page, 'Caña').click();
  await tile(page, 'Agua').click();
  const totals = page.getByLabel('Totales');
  await expect(totals).toContainText(euro(400));
  await hub.stop();
  await page.getByRole('button', { name: 'Uno menos de Caña' }).click();
  await expect(totals.getByRole('alert')).toBeVisible();
  await expect(totals).not.toContainText(euro(400));
  await expect(page.getByRole('list', { name: 'Líneas' })).not.toContainText(euro(250));
  await hub.start();
  await expect(totals).toContainText(euro(150), { timeout: 15_000 });
  await expect(page.getByRole('list', { name: 'Líneas' })).toContainText(euro(150));
  await d.printer.stop();
});

test('the order read again while its own send is on its way leaves each line once', async ({ page, hub }) => {
  const d = await takeout(page, hub);
  // the send's answer waits until the screen has read the order again after the save
  let reread: () => void = () => {};
  const read = new Promise<void>((r) => (reread = r));
  page.on('requestfinished', (r) => { if (r.method() === 'GET' && /\/orders\/[^/?]+$/.test(r.url())) reread(); });
  await page.route(/\/orders\/[^/]+\/send$/, async (route) => {
    const answer = await route.fetch();
    await Promise.race([read, new Promise((r) => setTimeout(r, 1000))]);
    await route.fulfill({ response: answer });
  });
  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  const lines = page.getByRole('list', { name: 'Líneas' }).getByRole('listitem');
  await expect(lines.first()).toContainText('enviada');
  await expect(lines).toHaveCount(1);
  await expect(page.getByLabel('Totales')).not.toContainText('sin enviar');
  await d.printer.stop();
});

test('a dish made in the back office reaches an open order screen without a reload', async ({ page, hub }) => {
  const d = await takeout(page, hub);
  await expect(tile(page, 'Caña')).toBeVisible();
  const drinks = (await hub.ok<any>('GET', '/menu', undefined, { session: d.manager.session })).categories.find((c: any) => c.name === 'Bebidas');
  await hub.ok('POST', '/products', { categoryId: drinks.id, name: 'Horchata', priceCents: 300 }, { session: d.r.owner.session });
  await tile(page, 'Horchata').click();
  await expect(page.getByLabel('Totales')).toContainText(euro(300));
  await d.printer.stop();
});

test('a create whose answer was lost is settled before the edit goes: the hub holds one order with both lines', async ({ page, hub }) => {
  const d = await takeout(page, hub);
  await tile(page, 'Caña').click();
  await expect(page.getByLabel('Totales')).toContainText(euro(250));
  // the hub does the create, and every answer to it is lost on the way back
  const keys: string[] = [];
  const creates = /\/orders$/;
  await page.route(creates, async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    keys.push(route.request().headers()['idempotency-key']);
    await route.fetch();
    await route.abort();
  });
  await page.getByRole('button', { name: 'Guardar' }).click();
  await expect(page.getByRole('alert').first()).toBeVisible();
  expect(keys.length).toBeGreaterThan(1);
  expect(new Set(keys).size).toBe(1);
  await page.unroute(creates);
  // the edit waits for the create: it is sent again unchanged (the hub answers the order it made), then the new line;
  // the desk asks again by itself once the hub answers, so the press may find nothing left to save
  await tile(page, 'Agua').click();
  await page.getByRole('button', { name: 'Guardar' }).click({ timeout: 3_000 }).catch(() => undefined);
  await expect(page.getByText(/^Pedido #\d+ guardado\.$/)).toBeVisible();
  await expect(page.getByRole('alert')).toHaveCount(0);
  const open = (await hub.ok<any[]>('GET', '/orders?status=open', undefined, { session: d.manager.session })).filter((o) => o.status === 'open');
  expect(open).toHaveLength(1);
  const held = await hub.ok<any>('GET', `/orders/${open[0].id}`, undefined, { session: d.manager.session });
  expect(held.items.map((i: any) => i.name).sort()).toEqual(['Agua', 'Caña']);
  // the note goes with the next change: it no longer says what the order holds
  await tile(page, 'Agua').click();
  await expect(page.getByText(/^Pedido #\d+ guardado\.$/)).toHaveCount(0);
  await d.printer.stop();
});
