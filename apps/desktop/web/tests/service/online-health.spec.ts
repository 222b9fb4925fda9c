// The online orders tab says how the work with the service goes: the channel
// and the API each, the updates that wait and since when, a guest's cancel
// after the acceptance, and the messages the hub did not take. The hub's
// answer is the real one with the plugin's state put in, as a linked hub
// meeting an unwell service gives it.
import { expect, openApp, screenshot, test } from '../harness';
import { seedDining, storePreOrder } from './fixture';

test('the online orders tab tells what does not reach the service and what the hub refused', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: true }, { session: d.r.owner.session });
  const since = Date.now() - 20 * 60_000;
  const service = {
    channel: true, api: 'failing', apiSince: since, apiProblem: 'cloud: /api/hub/orders/pre-7/status answered 410 Gone',
    waiting: 3, waitingSince: since, unsentWhileUnlinked: false,
    refused: [
      { at: since + 60_000, orderId: 'pre-9', code: 'cancelled_after_acceptance', message: 'The guest cancelled pre-order 9 after it was accepted.' },
      { at: since, orderId: 'pre-8', code: 'too_many_lines', message: 'The order was refused: it has 10000 lines, more than the 100 an order may have.' },
      { at: since, orderId: null, code: 'unreadable', message: 'A message could not be read: recursion limit exceeded.' },
    ],
  };
  await page.route(/\/api\/v1\/online-orders$/, async (route) => {
    const real = await route.fetch();
    const body = await real.json();
    await route.fulfill({ response: real, json: { ...body, service } });
  });
  await openApp(page, hub, { session: d.manager, hash: 'online' });

  await expect(page.getByText(/El servicio no responde como debe desde las .*: cloud: \/api\/hub\/orders\/pre-7\/status answered 410 Gone\./)).toBeVisible();
  await expect(page.getByText(/^3 avisos esperan a llegar al servicio desde las /)).toBeVisible();
  await expect(page.getByRole('alert').filter({ hasText: 'El cliente canceló el pedido en línea pre-9 después de aceptarlo' })).toBeVisible();
  const refused = page.getByRole('region', { name: 'Mensajes del servicio que no se aceptaron' });
  await expect(refused.getByRole('listitem')).toHaveCount(2);
  await expect(refused.getByRole('listitem').first()).toContainText('Pedido pre-8');
  await expect(refused.getByRole('listitem').first()).toContainText('Demasiadas líneas.');
  await expect(refused.getByRole('listitem').nth(1)).toContainText('Sin número de pedido');
  await screenshot(page, 'service', 'online-service-unwell');
  await d.printer.stop();
});

test('a pre-order line the register cannot take is said in words when accepting', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: true }, { session: d.r.owner.session });
  storePreOrder(hub, { id: 'pre-70', number: 70, name: 'Noa', productId: 'gone-dish', productName: 'Tarta', quantity: 1, totalCents: 400 });
  await openApp(page, hub, { session: d.manager, hash: 'online' });
  const card = page.getByRole('listitem', { name: 'Pedido en línea 70 de Noa' });
  await card.getByRole('button', { name: 'Aceptar el pedido en línea 70' }).click();
  await expect(card.getByText('La línea 1 (Tarta) no está en la carta de la caja: recházalo o pide al encargado que la añada.')).toBeVisible();
  await screenshot(page, 'service', 'online-line-not-on-menu');
  await d.printer.stop();
});
