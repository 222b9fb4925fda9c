// The register as staff live it at the counter: amounts typed on a keyboard,
// orders that wait through a restart and a close, a payment with no shift
// open or no receipt printer, tips and refunds, and the keyboard everywhere.
import type { Locator, Page } from '@playwright/test';
import { expect, freshSession, openApp, screenshot, ShellStub, test, type Hub } from '../harness';
import { euro, expectClear, seedDining, type Dining } from './fixture';

const table = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

/** Twelve lines at table 1, sent: more than the cart shows at once. */
async function seedLongOrder(hub: Hub, d: Dining) {
  const lines = Array.from({ length: 12 }, (_, i) => ({ productId: i % 2 ? d.products.beer : d.products.water, quantity: 1, notes: `nota ${i + 1}` }));
  const o = await hub.ok('POST', '/orders', { type: 'dine_in', tableId: d.tables['1'], covers: 4, lines }, { session: d.manager.session });
  await hub.ok('POST', `/orders/${o.id}/send`, {}, { session: d.manager.session });
}

/** Types into a box the way a person does: a click where the text is, then keys. */
async function typeInto(page: Page, box: ReturnType<Page['getByRole']>, text: string) {
  await box.click();
  await page.keyboard.press('Home');
  await page.keyboard.type(text);
}

test('amounts typed on a keyboard are read as written; the keypad keeps its own rule', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.cashier, hash: 'shift' });
  const float = page.getByRole('textbox', { name: 'Fondo de caja' });
  const pad = page.getByRole('group', { name: 'Fondo de caja' });
  const keys = async (...k: string[]) => { for (const x of k) await pad.getByRole('button', { name: x === 'del' ? 'Borrar' : x, exact: true }).click(); };
  // [what is done, what the box then shows]
  const cases: [() => Promise<void>, string][] = [
    [() => typeInto(page, float, '500'), '500'],
    [() => float.fill('12,50'), '12,50'],
    [() => float.fill('12.50'), '12.50'],
    [async () => { await float.fill(''); await keys('2', '0', '0', '00'); }, '200,00'],
    // a keypad key after keyboard writing continues the writing: nothing is multiplied
    [async () => { await float.fill('12,5'); await keys('0'); }, '12,50'],
    [async () => { await float.fill('12,5'); await keys('del', 'del'); }, '12,00'],
    [async () => { await float.fill('12,5'); await keys('00'); }, '12,500'],
  ];
  for (const [act, shown] of cases) {
    await act();
    await expect(float).toHaveValue(shown);
  }
  // the box holds what will be taken: typed over from its start, "500" opens with five hundred
  await float.fill('');
  await keys('1');
  await expect(float).toHaveValue('0,01');
  await float.click();
  await page.keyboard.type('500');
  await expect(float).toHaveValue('500');
  await page.getByRole('button', { name: 'Abrir turno', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Turno 1' })).toBeVisible();
  const cur = await hub.ok('GET', '/shifts/current', undefined, { session: d.manager.session });
  expect(cur.shift.openingFloatCents).toBe(50_000);

  // the tendered cash: "20" and Enter take the payment with 20 handed over
  await page.getByRole('button', { name: 'Sala', exact: true }).click();
  await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  const tendered = page.getByRole('textbox', { name: 'Entregado' });
  await typeInto(page, tendered, '20');
  await expect(tendered).toHaveValue('20');
  await page.keyboard.press('Enter');
  // the change of the cash typed shows before the payment too: the payment is done once the order says paid
  await expect(page.getByRole('heading', { name: /^El pedido #\d+ está pagado$/ })).toBeVisible();
  await expect(page.getByRole('status').filter({ hasText: `Cambio: ${euro(1750)}` })).toBeVisible();
  // the change shows as soon as the cash is typed: the payment is waited for at the hub
  let paid: any[] = [];
  await expect.poll(async () => (paid = await hub.ok<any[]>('GET', '/orders?status=paid', undefined, { session: d.manager.session })).length).toBe(1);
  const o = await hub.ok('GET', `/orders/${paid[0].id}`, undefined, { session: d.manager.session });
  expect(o.payments.map((p: any) => [p.tenderedCents, p.changeCents])).toEqual([[2000, 1750]]);
  await d.printer.stop();
});

test('an unsent order survives a restart, and closing the window asks what to do with it', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '2').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  await tile(page, 'Agua').click();
  // closed on the order screen, lines never saved
  await page.reload();
  await page.getByRole('button', { name: 'Sala', exact: true }).click();
  await expect(table(page, '2')).toHaveAccessibleName(/sin enviar/);
  await table(page, '2').click();
  await expect(page.getByRole('button', { name: '1 × Caña' })).toBeVisible();
  await expect(page.getByRole('button', { name: '1 × Agua' })).toBeVisible();
  await page.getByRole('button', { name: 'Volver a la sala' }).click();

  // the close is held: the page says which orders wait, and one is sent from there
  const asked = new Promise<string>((resolve) => page.once('dialog', (dlg) => { resolve(dlg.type()); dlg.dismiss(); }));
  await page.close({ runBeforeUnload: true });
  expect(await asked).toBe('beforeunload');
  const dialog = page.getByRole('dialog', { name: 'Pedidos sin enviar' });
  await expect(dialog).toContainText('Mesa 2 · 2 líneas sin enviar');
  await screenshot(page, 'service', 'drafts-on-close-es');
  await dialog.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(dialog).toBeHidden();
  const open = await hub.ok<any[]>('GET', '/orders?status=open', undefined, { session: d.manager.session });
  const o = await hub.ok('GET', `/orders/${open[0].id}`, undefined, { session: d.manager.session });
  expect(o.items.map((i: any) => [i.name, !!i.sentAt])).toEqual([['Caña', true], ['Agua', true]]);
  // nothing waits any more: the window closes without a question
  const held = await page.evaluate(() => {
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  });
  expect(held).toBe(false);
  await d.printer.stop();
});

test('the application asks the page before its window closes, and closes once the drafts are dealt with', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const shell = new ShellStub(hub, { 'window:close-confirmed': () => null });
  await openApp(page, hub, { shell, session: d.manager, hash: 'floor' });
  const closes = () => shell.called('window:close-confirmed').length;
  // true when the page holds the close (it cancelled the shell's event)
  const askToClose = () =>
    page.evaluate(() => !window.dispatchEvent(new Event('tavlo:close-requested', { cancelable: true })));
  const dialog = page.getByRole('dialog', { name: 'Pedidos sin enviar' });
  // nothing waits: the page lets the shell close the window at once
  expect(await askToClose()).toBe(false);
  await expect(dialog).toBeHidden();
  expect(closes()).toBe(0);

  await table(page, '2').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Volver a la sala' }).click();
  // [how the question is answered, whether the window closes, whether the draft is still kept]
  const answers: [string, () => Promise<void>, boolean, boolean][] = [
    ['Escape stays', () => page.keyboard.press('Escape'), false, true],
    ['staying stays', () => dialog.getByRole('button', { name: 'Seguir aquí' }).click(), false, true],
    ['keeping closes and keeps', () => dialog.getByRole('button', { name: 'Guardarlos para luego' }).click(), true, true],
    ['discarding the last one closes', () => dialog.getByRole('button', { name: 'Descartar' }).click(), true, false],
  ];
  for (const [what, answer, closed, keptAfter] of answers) {
    const before = closes();
    expect(await askToClose(), what).toBe(true);
    await expect(dialog, what).toBeVisible();
    expect(closes(), what).toBe(before);
    await answer();
    await expect(dialog, what).toBeHidden();
    await expect.poll(closes, what).toBe(before + (closed ? 1 : 0));
    if (keptAfter) await expect(table(page, '2'), what).toHaveAccessibleName(/sin enviar/);
    else await expect(table(page, '2'), what).not.toHaveAccessibleName(/sin enviar/);
  }
  await d.printer.stop();
});

for (const size of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
  test(`taking money at ${size.width} × ${size.height}: every step in view, nothing over the keys`, async ({ page, hub }) => {
    await page.setViewportSize(size);
    const d = await seedDining(hub);
    await seedLongOrder(hub, d);
    await openApp(page, hub, { session: d.manager, hash: 'floor' });
    await table(page, '1').click();
    await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
    // no shift open: the whole step to open it is on screen, clear of everything else
    await page.getByRole('button', { name: /^Cobrar .* Efectivo$/ }).click();
    const step = page.getByRole('region', { name: 'Abrir turno' });
    await expect(step).toBeVisible();
    const open = step.getByRole('button', { name: 'Abrir el turno y cobrar' });
    const keys = step.getByRole('group', { name: 'Fondo de caja' }).getByRole('button');
    for (const b of [open, step.getByRole('textbox', { name: 'Fondo de caja' }), keys.first(), keys.last()]) await expect(b).toBeInViewport({ ratio: 1 });
    await screenshot(page, 'service', `open-shift-${size.width}-es`);
    await step.getByRole('textbox', { name: 'Fondo de caja' }).fill('100');
    await open.click();
    await expect(page.getByRole('heading', { name: 'El pedido #1 está pagado' })).toBeVisible();
  });
}

test('at 1024 × 700 the take button lies over no key, and a long order says it scrolls', async ({ page, hub }) => {
  await page.setViewportSize({ width: 1024, height: 700 });
  const d = await seedDining(hub);
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  await seedLongOrder(hub, d);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '1').click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  await expect(page.getByText(/líneas más abajo/)).toBeVisible();
  const list = page.getByRole('list', { name: 'Líneas' });
  await list.focus();
  await expect(list).toBeFocused();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  const take = page.getByRole('button', { name: /^Cobrar .* Efectivo$/ });
  const pad = page.getByRole('group', { name: 'Entregado' });
  const bottom = ['00', '0', 'Borrar'].map((k) => pad.getByRole('button', { name: k, exact: true }));
  // the keypad's bottom row in view as it opens, beside the unsent lines' warning, without a scroll
  await expect(page.getByText(/ido aún a cocina/)).toBeVisible();
  for (const k of bottom) await expect(k).toBeInViewport({ ratio: 1 });
  await expectClear(take, ...bottom);
  // the tip's chips too, whole and clear of the tender button
  const tips = page.getByRole('group', { name: 'Propina' }).getByRole('button');
  await expect(tips).toHaveCount(4);
  for (const k of await tips.all()) await expect(k).toBeInViewport({ ratio: 1 });
  await expectClear(take, ...(await tips.all()));
  // with the lines to choose listed too
  await page.getByRole('radio', { name: 'Líneas elegidas' }).click();
  await expect(page.getByRole('list', { name: 'Líneas a pagar' })).toBeVisible();
  for (const k of bottom) await expect(k).toBeInViewport({ ratio: 1 });
  await page.getByRole('radio', { name: 'Todo' }).click();
  // every step button of the cart stays inside its panel
  const cart = (await page.getByRole('complementary', { name: 'Pedido' }).boundingBox())!;
  for (const plus of await page.getByRole('button', { name: /^Uno más de/ }).all()) {
    const b = await plus.boundingBox();
    if (b) expect(b.x + b.width).toBeLessThanOrEqual(cart.x + cart.width + 0.5);
  }
  await screenshot(page, 'service', 'pay-1024-es');
  await d.printer.stop();
});

test('tips show with their payments; a refund says what goes back and that the tip stays', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '3').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await tile(page, 'Guacamole').click();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  // presets fit the bill: shares of 6,00, not whole euros
  const tips = page.getByRole('group', { name: 'Propina' });
  await expect(tips.getByRole('button')).toHaveText(['Sin propina', `5 % ${euro(30)}`, `10 % ${euro(60)}`, `15 % ${euro(90)}`]);
  await expect(tips.getByRole('button', { name: `10 % · ${euro(60)}` })).toBeVisible();
  await page.getByRole('radio', { name: 'Tarjeta' }).click();
  await tips.getByRole('button', { name: euro(60) }).click();
  await page.getByRole('button', { name: `Cobrar ${euro(660)} Tarjeta` }).click();
  await expect(page.getByRole('heading', { name: 'El pedido #1 está pagado' })).toBeVisible();
  await page.getByRole('button', { name: 'Hecho' }).click();
  await page.getByRole('button', { name: 'Pedidos', exact: true }).click();
  await page.getByRole('button', { name: /^#1 / }).click();
  await expect(page.getByLabel('Totales')).toContainText(`${euro(600)} + propina ${euro(60)}`);
  // paid as "Todo", its line says so as a chosen line would
  await expect(page.getByRole('list', { name: 'Líneas' }).getByText('Pagada', { exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Más acciones', exact: true }).click();
  await page.getByRole('button', { name: 'Devolución', exact: true }).click();
  await expect(page.getByRole('form', { name: 'Devolución' })).toContainText(`Se devuelven ${euro(600)} al cliente. La propina (${euro(60)}) no se devuelve`);
  await screenshot(page, 'service', 'refund-tip-es');
  await d.printer.stop();
});

test('no receipt printer: the payment says so, and the owner gets the way to set one up', async ({ context, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('DELETE', `/printers/${(await hub.ok<any[]>('GET', '/printers', undefined, { session: d.r.owner.session }))[0].id}`, undefined, { session: d.r.owner.session });
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  for (const [who, offer] of [[d.r.owner, true], [d.manager, false]] as const) {
    const page = await context.newPage();
    await openApp(page, hub, { session: await freshSession(hub, who), hash: 'floor' });
    await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
    await page.getByRole('tab', { name: 'Bebidas' }).click();
    await tile(page, 'Agua').click();
    await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
    await page.getByRole('radio', { name: 'Tarjeta' }).click();
    await page.getByRole('button', { name: /^Cobrar .* Tarjeta$/ }).click();
    await expect(page.getByText('No hay impresora de tickets configurada: no se ha impreso ningún ticket.')).toBeVisible();
    await expect(page.getByText('Se está imprimiendo el ticket.')).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Configurar una impresora' })).toHaveCount(offer ? 1 : 0);
    if (offer) {
      await page.getByRole('button', { name: 'Configurar una impresora' }).click();
      await expect(page).toHaveURL(/#\/office\/printers/);
    }
    await page.close();
  }
  await d.printer.stop();
});

test('unsent lines are named before the money is taken, and can go to the kitchen from there', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '4').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  const warn = page.getByRole('alert').filter({ hasText: '1 línea no ha ido aún a cocina' });
  await expect(warn).toBeVisible();
  await warn.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(warn).toBeHidden();
  await expect(page.getByRole('region', { name: 'Cobro' })).toBeVisible();
  await expect.poll(() => d.printer.text).toContain('Ca');
  await d.printer.stop();
});

test('the guests keys, the tip chips and the waiting requests keep the 48 px targets', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('POST', '/service-requests', { tableId: d.tables['5'], kind: 'call' }, { session: d.manager.session });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const big = async (l: Locator, what: string) => {
    const b = (await l.boundingBox())!;
    expect(Math.min(b.width, b.height), what).toBeGreaterThanOrEqual(48);
  };
  await big(page.getByRole('button', { name: 'Solicitudes: 1' }), 'requests');
  await table(page, '1').click();
  const covers = page.getByRole('group', { name: '¿Cuántos comensales?' }).getByRole('button');
  for (const k of await covers.all()) await big(k, 'guests key');
  await covers.nth(1).click();
  await tile(page, 'Guacamole').click();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  for (const c of await page.getByRole('group', { name: 'Propina' }).getByRole('button').all()) {
    const b = (await c.boundingBox())!;
    expect(b.height, 'tip chip').toBeGreaterThanOrEqual(48);
  }
  await d.printer.stop();
});

test('on a 768 × 1024 order taker the payment screen lays no control over another, and no scroll bar over the amount', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  await page.setViewportSize({ width: 768, height: 1024 });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '3').click();
  await page.getByRole('button', { name: '2 comensales' }).click();
  await tile(page, 'Guacamole').click();
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  const panel = page.getByRole('region', { name: 'Cobro' });
  const radio = (name: string) => panel.getByRole('radio', { name, exact: true });
  const controls = async () => [
    panel.getByRole('button', { name: 'Volver al pedido' }), panel.getByRole('heading', { name: /^Por cobrar/ }),
    radio('Efectivo'), radio('Tarjeta'), radio('Todo'), radio('Dividir por importe'), radio('Líneas elegidas'),
    ...(await panel.locator('.sv-pay-fields').all()),
  ];
  for (const split of ['Todo', 'Dividir por importe', 'Líneas elegidas']) {
    await radio(split).click();
    await screenshot(page, 'service', `pay-768-${split === 'Todo' ? 'all' : split === 'Líneas elegidas' ? 'lines' : 'amount'}-es`);
    const all = await controls();
    for (let i = 0; i < all.length; i++) await expectClear(all[i], ...all.slice(i + 1));
    // the amount's box whole inside what its scrolling part shows, clear of a scroll bar
    const box = panel.locator('.sv-pay-fields');
    const inside = await box.evaluate((el) => {
      const body = el.closest('.sv-pay-body')!;
      const b = body.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.right <= b.left + body.clientWidth + 0.5 && r.left >= b.left - 0.5;
    });
    expect(inside, `the amount's box inside its part (${split})`).toBe(true);
  }
  await d.printer.stop();
});
