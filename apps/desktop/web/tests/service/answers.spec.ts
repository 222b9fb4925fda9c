// A press whose answer is lost ends in words that are true: asked again with
// the same key, the hub answers what it did and the screen shows it done;
// while nobody knows, the screen says so instead of done or not done.
import { readFileSync } from 'node:fs';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from '../harness';
import { euro, seedDining } from './fixture';

/** The one wait for an answer, of the station's proxy and of the page. */
const { answerWaitMs } = JSON.parse(readFileSync(new URL('../../../../../libs/client/answer_wait.json', import.meta.url), 'utf8'));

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

/**
 * The station's proxy of the test's own: the request reaches the hub, whose
 * answer is lost on the way back; the page hears the proxy's 504.
 */
async function proxyLoses(page: Page, path: RegExp, times: number) {
  let left = times;
  await page.route(path, async (r) => {
    if (r.request().method() !== 'POST' || left <= 0) return r.continue();
    left--;
    await r.fetch().catch(() => undefined);
    await r.fulfill({ status: 504, contentType: 'application/json', body: JSON.stringify({ error: { code: 'hub_unreachable', message: 'The main POS did not answer' } }) });
  });
}

test('a payment, a discount and a refund whose answers are lost are asked again with the same key: each done once, and said so', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '3').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await tile(page, 'Guacamole').click();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByText(/Pedido #1 enviado a cocina\./)).toBeVisible();
  await table(page, '3').click();
  const id = (await hub.ok<any[]>('GET', '/orders?status=open', undefined, as))[0].id;
  const noLink = page.getByText('No se puede conectar', { exact: false });

  // the discount's answer lost once: asked again at once, the hub answers the one it made
  await proxyLoses(page, /\/orders\/[^/]+\/discounts$/, 1);
  await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
  await page.getByRole('button', { name: 'Descuento', exact: true }).click();
  await page.getByRole('radio', { name: '10 %' }).click();
  await page.getByRole('button', { name: 'Cliente habitual' }).click();
  await page.getByRole('button', { name: 'Aplicar descuento' }).click();
  await expect(page.getByText('Descuento aplicado.')).toBeVisible();
  await expect(page.getByLabel('Totales')).toContainText(euro(540));
  expect((await hub.ok<any>('GET', `/orders/${id}`, undefined, as)).discountCents).toBe(60);
  await page.getByRole('button', { name: 'Volver', exact: true }).click();

  // the payment's answer lost twice: not known yet, said so; then the order as the hub holds it says it was paid, once
  await proxyLoses(page, /\/orders\/[^/]+\/payments$/, 2);
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  await page.getByRole('radio', { name: 'Tarjeta' }).click();
  const take = page.getByRole('button', { name: `Cobrar ${euro(540)} Tarjeta` });
  await take.click();
  await expect(page.getByText('aún no se sabe si se hizo. Pulsa de nuevo', { exact: false })).toBeVisible();
  await expect(noLink).toHaveCount(0);
  await expect(page.getByRole('heading', { name: 'El pedido #1 está pagado' })).toBeVisible();
  let o = await hub.ok<any>('GET', `/orders/${id}`, undefined, as);
  expect(o.payments.map((p: any) => p.amountCents)).toEqual([540]);
  await page.getByRole('button', { name: 'Hecho' }).click();

  // the refund's answer lost once: the screen says what went back, and nothing is left to refund
  await proxyLoses(page, /\/payments\/[^/]+\/refunds$/, 1);
  await page.getByRole('button', { name: 'Pedidos', exact: true }).click();
  await page.getByRole('button', { name: /^#1 / }).click();
  await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
  await page.getByRole('button', { name: 'Devolución', exact: true }).click();
  await page.getByRole('button', { name: 'Queja' }).click();
  await page.getByRole('button', { name: 'Devolver', exact: true }).click();
  await expect(page.getByText(`Devuelto a la tarjeta: ${euro(540)}.`)).toBeVisible();
  await expect(noLink).toHaveCount(0);
  o = await hub.ok<any>('GET', `/orders/${id}`, undefined, as);
  expect(o.refundedCents).toBe(540);
  await d.printer.stop();
});

test('a payment made on a version another screen changed is refused: the order as it stands, in words, and no money taken', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '3').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await tile(page, 'Guacamole').click();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  await page.getByRole('radio', { name: 'Tarjeta' }).click();
  // another screen takes part of the bill between this screen's read and its payment
  let id = '';
  await page.route(/\/orders\/[^/]+\/payments$/, async (r) => {
    id = r.request().url().split('/').at(-2)!;
    await hub.ok('POST', `/orders/${id}/payments`, { method: 'card', amountCents: 100 }, as);
    await r.continue();
  }, { times: 1 });
  await page.getByRole('button', { name: `Cobrar ${euro(600)} Tarjeta` }).click();
  await expect(page.getByRole('alert').filter({ hasText: 'Otra pantalla cambió el pedido mientras tanto:' }))
    .toContainText(`se cobraron ${euro(100)}. Por cobrar era ${euro(600)} y ahora es ${euro(500)}. No se ha hecho nada de lo tuyo`);
  await expect(page.locator('.sv-due')).toHaveText(euro(500));
  const o = await hub.ok<any>('GET', `/orders/${id}`, undefined, as);
  expect(o.payments.map((p: any) => p.amountCents)).toEqual([100]);
  await page.getByRole('button', { name: `Cobrar ${euro(500)} Tarjeta` }).click();
  await expect(page.getByRole('heading', { name: 'El pedido #1 está pagado' })).toBeVisible();
  await d.printer.stop();
});

test('a void whose answer is lost is made once and said so; one made on a version another screen changed is refused in words', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const o = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables['4'], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }, { productId: d.products.water, quantity: 1 }] }, as);
  await hub.ok('POST', `/orders/${o.id}/send`, { confirmLowStock: true }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '4').click();
  await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
  const voidLine = async (name: RegExp) => {
    await page.getByRole('button', { name: 'Anular una línea' }).click();
    await page.getByRole('radio', { name }).click();
    await page.getByRole('radio', { name: 'No preparado (vuelve al stock)' }).click();
    await page.getByRole('button', { name: 'Plato equivocado' }).click();
    await page.getByRole('button', { name: 'Anular línea' }).click();
  };
  const voided = async () => (await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as)).items.map((i: any) => [i.name, !!i.voidedAt]);

  await proxyLoses(page, /\/items\/[^/]+\/void$/, 1);
  await voidLine(/Caña/);
  await expect(page.getByText('Línea anulada.')).toBeVisible();
  await expect(page.getByText('No se puede conectar', { exact: false })).toHaveCount(0);
  expect(await voided()).toEqual([['Caña', true], ['Agua', false]]);

  // another screen adds a line between this screen's read and its void
  await page.route(/\/items\/[^/]+\/void$/, async (r) => {
    const now = await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as);
    const lines = now.items.filter((i: any) => !i.voidedAt).map((i: any) => ({ itemId: i.id, productId: i.productId, quantity: i.quantity }));
    await hub.ok('PUT', `/orders/${o.id}`, { type: 'dine_in', tableId: d.tables['4'], covers: 2, lines: [...lines, { productId: d.products.guac, quantity: 1 }] }, as);
    await r.continue();
  }, { times: 1 });
  await voidLine(/Agua/);
  await expect(page.getByRole('alert').filter({ hasText: 'Otra pantalla cambió el pedido mientras tanto:' }))
    .toContainText(/se añadió 1 × \u2068Guacamole\u2069\. Por cobrar era/);
  await expect(page.getByRole('alert')).toContainText('No se ha hecho nada de lo tuyo');
  expect(await voided()).toEqual([['Caña', true], ['Agua', false], ['Guacamole', false]]);
  await d.printer.stop();
});

test('an answer that never comes: after the one wait the press is asked again with the same key, done once and said so', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await page.clock.install();
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '2').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  await expect(page.getByLabel('Totales')).toContainText(euro(250));
  // the hub makes the send; its answer never comes
  await page.route(/\/orders\/[^/]+\/send$/, async (r) => {
    await r.fetch().catch(() => undefined);
  }, { times: 1 });
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByText('Esperando al punto de venta principal…')).toBeVisible();
  const sent = async () => {
    const open = await hub.ok<any[]>('GET', '/orders?status=open', undefined, as);
    return open.length === 1 && !!(await hub.ok<any>('GET', `/orders/${open[0].id}`, undefined, as)).items[0].sentAt;
  };
  await expect.poll(sent).toBe(true);
  await page.clock.fastForward(answerWaitMs);
  await expect(page.getByText(/Pedido #1 enviado a cocina\./)).toBeVisible();
  const open = await hub.ok<any[]>('GET', '/orders?status=open', undefined, as);
  const o = await hub.ok<any>('GET', `/orders/${open[0].id}`, undefined, as);
  expect(o.items.map((i: any) => [i.name, !!i.sentAt])).toEqual([['Caña', true]]);
  expect(d.printer.text.split('Ca\xf1a').length - 1).toBe(1);
  await d.printer.stop();
});
