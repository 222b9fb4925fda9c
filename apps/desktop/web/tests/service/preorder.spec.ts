// Online pre-orders keep the guest's time: one picked up later is ready for
// its pickup, not sent to the kitchen at once; a price that changed since the
// guest paid is told with both totals.
import { expect, openApp, test } from '../harness';
import { euro, seedDining, storePreOrder } from './fixture';

test('a pre-order for a later pickup is scheduled for it, and a changed price shows both totals', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const owner = { session: d.r.owner.session };
  await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: true }, owner);
  const pickupAt = Date.now() + 3 * 3_600_000;
  storePreOrder(hub, { id: 'pre-61', number: 61, name: 'Rosa', productId: d.products.water, productName: 'Agua', quantity: 2, totalCents: 300, pickupAt });
  // the guest paid 2 × 2,50; the menu has 2,75 now
  storePreOrder(hub, { id: 'pre-62', number: 62, name: 'Iker', productId: d.products.beer, productName: 'Caña', quantity: 2, totalCents: 500 });
  await hub.ok('PATCH', `/products/${d.products.beer}`, { priceCents: 275 }, owner);
  await openApp(page, hub, { session: d.manager, hash: 'online' });

  const later = page.getByRole('listitem', { name: 'Pedido en línea 61 de Rosa' });
  await expect(later.getByRole('radio', { name: /^Para la recogida, / })).toHaveAttribute('aria-checked', 'true');
  await later.getByRole('button', { name: 'Aceptar el pedido en línea 61' }).click();
  await expect(page.getByText('Pedido en línea 61 aceptado.')).toBeVisible();
  const list = await hub.ok<any>('GET', '/online-orders', undefined, { session: d.manager.session });
  const accepted = list.orders.find((x: any) => x.id === 'pre-61');
  expect(accepted.readyAt).toBe(pickupAt);
  const order = await hub.ok<any>('GET', `/orders/${accepted.orderId}`, undefined, { session: d.manager.session });
  expect(order.scheduledFor).toBe(pickupAt);
  expect(order.items.every((i: any) => !i.sentAt)).toBe(true);

  const changed = page.getByRole('listitem', { name: 'Pedido en línea 62 de Iker' });
  await changed.getByRole('button', { name: 'Aceptar el pedido en línea 62' }).click();
  await expect(changed.getByRole('alert')).toContainText(`pagó ${euro(500)} y la caja cobra ${euro(550)}`);
  await d.printer.stop();
});
