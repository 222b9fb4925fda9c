// A paired register through an outage of the hub: the send pressed during it
// goes once the hub is back, the outage's errors go, and nothing is sent twice.
import type { Page } from '@playwright/test';
import { expect, openApp, screenshot, test } from '../harness';
import { euro, seedDining } from './fixture';
import { AnswerRelay } from './relay';
import { Station } from './station';

const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

test('a paired register: after the hub comes back the send pressed meanwhile goes, its errors go, nothing is sent twice', async ({ page, makeHub }) => {
  const hub = await makeHub({ lan: true });
  const d = await seedDining(hub);
  const station = await Station.pair(hub, d.r, 'Barra');
  try {
    await openApp(page, null, { shell: station.shell(), session: await station.signIn(d.manager), hash: 'floor' });
    await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
    await page.getByRole('tab', { name: 'Bebidas' }).click();
    await tile(page, 'Caña').click();
    await page.getByRole('button', { name: 'Enviar a cocina' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'enviad' })).toBeVisible();
    const totals = page.getByLabel('Totales');
    await expect(totals).toContainText(euro(250));

    await hub.stop();
    await tile(page, 'Agua').click();
    await page.getByRole('button', { name: 'Enviar a cocina' }).click();
    // the quote and the send failed for one cause: one box says it
    const cart = page.getByRole('complementary', { name: 'Pedido' });
    await expect(cart.getByRole('alert')).toHaveCount(1);

    await hub.start();
    await expect(page.getByText('Conectado')).toBeVisible({ timeout: 15_000 });
    // the send nobody heard the answer of is asked again once the hub answers: done, and said so
    const water = page.getByRole('listitem').filter({ hasText: 'Agua' });
    await expect(water).toContainText('enviada');
    await expect(totals).toContainText(euro(400));
    await expect(cart.getByRole('status').filter({ hasText: 'enviado a cocina' })).toBeVisible();
    await expect(cart.getByRole('alert')).toHaveCount(0);
    await expect(page.getByRole('alert')).toHaveCount(0);
    const open = await hub.ok<any[]>('GET', '/orders?status=open', undefined, { session: d.r.owner.session });
    expect(open).toHaveLength(1);
    const order = await hub.ok('GET', `/orders/${open[0].id}`, undefined, { session: d.r.owner.session });
    expect(order.items.map((i: any) => [i.productId, i.quantity, !!i.sentAt])).toEqual([[d.products.beer, 1, true], [d.products.water, 1, true]]);
    expect(order.totalCents).toBe(400);
  } finally {
    await station.remove();
    await d.printer.stop();
  }
});

test('a paired register behind a link that holds or loses the answer of the hub: the press says it waits, then what it did, done once', async ({ page, makeHub }) => {
  const hub = await makeHub({ lan: true });
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const relay = await AnswerRelay.to(hub.lanPort!);
  const station = await Station.pair(hub, d.r, 'Barra', `127.0.0.1:${relay.port}`);
  try {
    const orders: Record<string, any> = {};
    for (const n of ['1', '2']) orders[n] = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables[n], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }] }, as);
    await openApp(page, null, { shell: station.shell(), session: await station.signIn(d.manager), hash: 'floor' });
    for (const [n, lost] of [['1', false], ['2', true]] as const) {
      await test.step(lost ? 'the answer lost' : 'the answer held a while', async () => {
        const o = orders[n];
        await page.getByRole('button', { name: new RegExp(`^${n}, `) }).click();
        await expect(page.getByRole('list', { name: 'Líneas' })).toContainText('Caña');
        await page.waitForLoadState('networkidle');
        d.printer.clear();
        const caught = relay.catchNext();
        await page.getByRole('button', { name: 'Enviar a cocina' }).click();
        const c = await caught;
        // the hub sent it; the register has not heard so, and says it waits
        await expect.poll(async () => (await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as)).items[0].sentAt ?? null).not.toBeNull();
        await expect(page.getByText('Esperando al punto de venta principal…')).toBeVisible();
        if (!lost) await screenshot(page, 'service', 'order-waiting-es');
        if (lost) c.cut();
        else c.release();
        await expect(page.getByText(`Pedido #${o.number} enviado a cocina.`)).toBeVisible();
        await expect(page.getByText('No se puede conectar', { exact: false })).toHaveCount(0);
        await expect(page.getByText('aún no se sabe', { exact: false })).toHaveCount(0);
        // one ticket: the send was made once
        expect(d.printer.text.split('Ca\xf1a').length - 1).toBe(1);
      });
    }
  } finally {
    await station.remove();
    await relay.close();
    await d.printer.stop();
  }
});
