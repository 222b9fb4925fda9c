// One evening at the register, by the names staff see on the controls: the
// shift opens, tables order and send, stock runs short, bills are split,
// a manager approves what a cashier may not do, and the Z report adds up.
import type { Page } from '@playwright/test';
import { expect, openApp, screenshot, test } from '../harness';
import { euro, expectClear, seedDining, storePreOrder } from './fixture';

const shot = (page: Page, name: string) => screenshot(page, 'service', name);

async function approve(page: Page, who: string, pin: string) {
  const dialog = page.getByRole('dialog', { name: 'Autorización de un encargado' });
  await expect(dialog).toBeVisible();
  await dialog.getByRole('button', { name: who, exact: true }).click();
  for (const d of pin.slice(0, -1)) await dialog.getByRole('button', { name: d, exact: true }).click();
  await shot(page, 'approve-es');
  // the PIN's length is known: its last digit approves
  await dialog.getByRole('button', { name: pin.slice(-1), exact: true }).click();
  await expect(dialog).toBeHidden();
}

const table = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

test('an evening of service', async ({ page, hub }) => {
  test.setTimeout(240_000);
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.cashier, hash: 'floor' });

  await test.step('the cashier opens the shift with a float', async () => {
    await page.getByRole('button', { name: 'Turno', exact: true }).click();
    await expect(page.getByRole('heading', { name: 'No hay ningún turno abierto' })).toBeVisible();
    await page.getByRole('textbox', { name: 'Fondo de caja' }).fill('100');
    await page.getByRole('button', { name: 'Abrir turno', exact: true }).click();
    await expect(page.getByRole('heading', { name: 'Turno 1' })).toBeVisible();
  });

  await test.step('table 1: a burger with a choice and an extra, and a beer, go to the kitchen', async () => {
    await page.getByRole('button', { name: 'Sala', exact: true }).click();
    await expect(table(page, '1')).toHaveAccessibleName(/libre/);
    await shot(page, 'floor-es');
    await table(page, '1').click();
    await page.getByRole('group', { name: '¿Cuántos comensales?' }).getByRole('button', { name: '2 comensales' }).click();
    await tile(page, 'Hamburguesa').click();
    // the choice is required: the line cannot be added until it is made
    await expect(page.getByRole('button', { name: 'Elige 1 más' })).toBeDisabled();
    await page.getByRole('button', { name: 'Al punto' }).click();
    await page.getByRole('button', { name: /^Extra de Queso/ }).click();
    await shot(page, 'line-es');
    await page.getByRole('button', { name: 'Añadir al pedido' }).click();
    await page.getByRole('tab', { name: 'Bebidas' }).click();
    await tile(page, 'Caña').click();
    await expect(page.getByLabel('Totales')).toContainText(euro(1550));
    await shot(page, 'order-es');
    await page.getByRole('button', { name: 'Enviar a cocina' }).click();
    await expect(page.getByText('Pedido #1 enviado a cocina.')).toBeVisible();
    await expect(table(page, '1')).toHaveAccessibleName(new RegExp(`ocupada ${euro(1550)}`));
    await expect.poll(() => d.printer.text).toContain('Hamburguesa');
    expect(d.printer.text).toContain('Al punto');
    // lines already sent show as such and cannot be changed
    await table(page, '1').click();
    await expect(page.getByRole('button', { name: '1 × Hamburguesa, enviada' })).toBeDisabled();
    await page.getByRole('button', { name: 'Volver a la sala' }).click();
  });

  await test.step('table 2: a stock warning confirmed', async () => {
    await table(page, '2').click();
    await tile(page, 'Guacamole').click();
    await tile(page, 'Guacamole').click();
    await page.getByRole('button', { name: 'Enviar a cocina' }).click();
    const warn = page.getByRole('dialog', { name: 'Quedan pocas existencias' });
    await expect(warn).toContainText('Aguacate');
    await shot(page, 'stock-es');
    await warn.getByRole('button', { name: 'Vender igualmente' }).click();
    await expect(page.getByText('Pedido #2 enviado a cocina.')).toBeVisible();
  });

  await test.step('table 3: a blocked dish sold with a manager PIN', async () => {
    await table(page, '3').click();
    await tile(page, 'Pasta trufada').click();
    await page.getByRole('button', { name: 'Enviar a cocina' }).click();
    await approve(page, 'Marta', '2222');
    await expect(page.getByText('Pedido #3 enviado a cocina.')).toBeVisible();
    // three sends in a row leave one toast, the latest, not a stack of them
    // (counted now: a waiting assertion would pass once the older ones fade)
    expect(await page.getByRole('button', { name: /enviado a cocina/ }).count()).toBe(1);
    await expectClear(page.getByRole('button', { name: /enviado a cocina/ }), page.getByRole('button', { name: 'Nuevo para llevar' }), table(page, '1'));
  });

  await test.step('table 1 splits the bill: half in cash with change, half by card', async () => {
    await table(page, '1').click();
    await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
    await page.getByRole('radio', { name: 'Dividir por importe' }).click();
    await page.getByRole('button', { name: 'Entre 2' }).click();
    await page.getByRole('radio', { name: 'Efectivo' }).click();
    await page.getByRole('group', { name: 'Entregado' }).getByRole('button', { name: euro(1000) }).click();
    await shot(page, 'pay-es');
    await page.getByRole('button', { name: `Cobrar ${euro(775)} Efectivo` }).click();
    await expect(page.getByRole('status').filter({ hasText: `Cambio: ${euro(225)}` })).toBeVisible();
    await page.getByRole('radio', { name: 'Tarjeta' }).click();
    await page.getByRole('button', { name: `Cobrar ${euro(775)} Tarjeta` }).click();
    await expect(page.getByRole('heading', { name: 'El pedido #1 está pagado' })).toBeVisible();
    await page.getByRole('button', { name: 'Hecho' }).click();
    await expect(table(page, '1')).toHaveAccessibleName(/libre/);
  });

  await test.step('table 2 gets a discount a manager approves, then pays cash', async () => {
    await table(page, '2').click();
    // the last send's toast went with the floor: this order did not send anything
    await expect(page.getByText(/enviado a cocina/)).toHaveCount(0);
    await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
    await page.getByRole('button', { name: 'Descuento', exact: true }).click();
    await page.getByRole('radio', { name: '10 %' }).click();
    await page.getByRole('button', { name: 'Cliente habitual' }).click();
    await shot(page, 'discount-es');
    await page.getByRole('button', { name: 'Aplicar descuento' }).click();
    await approve(page, 'Marta', '2222');
    await expect(page.getByText('Descuento aplicado.')).toBeVisible();
    await expect(page.getByLabel('Totales')).toContainText(euro(1080));
    await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
    await page.getByRole('button', { name: `Cobrar ${euro(1080)} Efectivo` }).click();
    await page.getByRole('button', { name: 'Hecho' }).click();
  });

  await test.step('a refund of table 2, approved by a manager', async () => {
    await page.getByRole('button', { name: 'Pedidos', exact: true }).click();
    await page.getByRole('button', { name: new RegExp(`^#2 Mesa 2 .*${euro(1080).replace(/\s/g, "\\s")}`) }).click();
    await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
    await page.getByRole('button', { name: 'Devolución', exact: true }).click();
    await page.getByRole('button', { name: 'Queja', exact: true }).click();
    await shot(page, 'refund-es');
    await page.getByRole('button', { name: 'Devolver', exact: true }).click();
    await approve(page, 'Marta', '2222');
    await expect(page.getByText(`Devuelve ${euro(1080)} en efectivo.`)).toBeVisible();
    await page.getByRole('button', { name: 'Volver a la sala' }).click();
  });

  await test.step('a takeout order paid by card', async () => {
    await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
    await page.getByRole('tab', { name: 'Bebidas' }).click();
    await tile(page, 'Caña').click();
    await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
    await page.getByRole('radio', { name: 'Tarjeta' }).click();
    await page.getByRole('button', { name: `Cobrar ${euro(250)} Tarjeta` }).click();
    await expect(page.getByRole('heading', { name: 'El pedido #4 está pagado' })).toBeVisible();
    await page.getByRole('button', { name: 'Hecho' }).click();
  });

  await test.step('a guest calls from table 5 and the request is accepted', async () => {
    await hub.ok('POST', '/service-requests', { tableId: d.tables['5'], kind: 'call' }, { session: d.manager.session });
    await expect(page.getByText('5 llama al camarero')).toBeVisible();
    await page.getByRole('button', { name: 'Solicitudes: 1' }).click();
    await shot(page, 'requests-es');
    await page.getByRole('button', { name: 'Aceptar la solicitud de 5' }).click();
    await expect(page.getByText('Solicitud de 5 aceptada.')).toBeVisible();
    await expect(page.getByText('No hay solicitudes pendientes.')).toBeVisible();
  });

  await test.step('an online pre-order is accepted', async () => {
    await hub.ok('PATCH', '/plugins/tavlo_online', { enabled: true }, { session: d.r.owner.session });
    storePreOrder(hub, { id: 'pre-57', number: 57, name: 'Lupe', productId: d.products.beer, productName: 'Caña', quantity: 2, totalCents: 500 });
    await page.reload();
    await page.getByRole('button', { name: 'Pedidos en línea', exact: true }).click();
    await expect(page.getByRole('listitem', { name: 'Pedido en línea 57 de Lupe' })).toBeVisible();
    await page.getByRole('radio', { name: '30 min' }).click();
    // one more tab keeps the bar one row high: the order screen below is sized to it
    expect((await page.getByRole('button', { name: 'Pedidos en línea', exact: true }).boundingBox())!.height).toBeLessThan(60);
    await shot(page, 'online-es');
    await page.getByRole('button', { name: 'Aceptar el pedido en línea 57' }).click();
    await expect(page.getByText('Pedido en línea 57 aceptado.')).toBeVisible();
    const list = await hub.ok<any>('GET', '/online-orders', undefined, { session: d.manager.session });
    expect(list.orders[0].status).toBe('accepted');
  });

  await test.step('the shift closes blind and the Z report matches what was paid', async () => {
    await page.getByRole('button', { name: 'Turno', exact: true }).click();
    await page.getByRole('button', { name: 'Cerrar turno' }).click();
    const close = page.getByRole('region', { name: 'Cerrar turno' });
    await expect(close).not.toContainText('Esperado');
    // the count reads back as money reads on this screen, with a comma, however it was typed
    const counted = close.getByRole('textbox', { name: 'Efectivo contado' });
    for (const [typed, shown] of [['1.234,5', '1234,50'], ['1.000', '1000,00'], ['107.75', '107,75'], ['0,5', '0,50']]) {
      await counted.fill(typed);
      await counted.blur();
      await expect(counted).toHaveValue(shown);
    }
    await counted.fill('107,7,5');
    await expect(counted).toHaveAttribute('aria-invalid', 'true');
    await counted.fill('107,75');
    await shot(page, 'close-es');
    await close.getByRole('button', { name: 'Cerrar el turno' }).click();
    await approve(page, 'Marta', '2222');
    const z = page.getByLabel('Informe Z').first();
    await expect(z).toBeVisible();
    await shot(page, 'z-es');

    // what the hub holds as paid, by method, against the report on screen
    const paid = await hub.ok<any[]>('GET', '/orders?status=paid', undefined, { session: d.manager.session });
    const by: Record<string, number> = { cash: 0, card: 0 };
    for (const s of paid) {
      const o = await hub.ok<any>('GET', `/orders/${s.id}`, undefined, { session: d.manager.session });
      for (const p of o.payments) by[p.method] += p.amountCents;
    }
    expect(by).toEqual({ cash: 775 + 1080, card: 775 + 250 });
    // each row is a term and its value, next to each other in the text
    await expect(z).toContainText(`Efectivo (2)${euro(by.cash)}`);
    await expect(z).toContainText(`Tarjeta (2)${euro(by.card)}`);
    // each figure says what it is: the total is before refunds, and the refund and what remains are shown
    await expect(z).toContainText(`Cobrado en pedidos pagados (sin restar devoluciones)${euro(775 + 775 + 1080 + 250)}`);
    await expect(z).toContainText(`Devuelto (Efectivo)${euro(-1080)}`);
    await expect(z).toContainText(`Efectivo tras devoluciones${euro(775)}`);
    await expect(z).toContainText(`Esperado en el cajón${euro(10775)}`);
    await expect(z).toContainText(`Efectivo contado${euro(10775)}`);
    await expect(z).toContainText(`Sobrante / faltante${euro(0)}`);

    // the Z report's print, at the foot of the long page: the cashier is offered the approval, and
    // what the print answered shows beside the button, under a top bar that stayed in view
    const printZ = page.getByRole('button', { name: 'Imprimir informe Z' });
    await printZ.click();
    // the shift is closed: the approval asks for the print, not for a close
    await expect(page.getByRole('dialog', { name: 'Autorización de un encargado' })).toContainText('Tu rol no permite imprimir el informe del turno.');
    await approve(page, 'Marta', '2222');
    const printed = page.getByRole('status').filter({ hasText: 'Se está imprimiendo el informe.' });
    await expect(printed).toBeInViewport({ ratio: 1 });
    const [pressed, said] = [(await printZ.boundingBox())!, (await printed.boundingBox())!];
    expect(said.y - (pressed.y + pressed.height)).toBeLessThan(40);
    await expect(page.getByRole('button', { name: 'Turno', exact: true })).toBeInViewport({ ratio: 1 });
    await shot(page, 'z-printed-es');
  });

  await d.printer.stop();
});
