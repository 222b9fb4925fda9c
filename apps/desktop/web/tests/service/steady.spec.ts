// What a tap aims at stays where it was drawn: the payment's chosen lines,
// its split by amount and a dish's choices take taps where they were drawn
// before the first one, and what those taps work out shows without moving
// them. A split by amount pressed before the hub's figures are in offers the
// share it marks, or nothing, never the whole bill.
import type { Locator, Page } from '@playwright/test';
import { expect, openApp, screenshot, test, type Hub } from '../harness';
import { euro, seedDining, type Dining } from './fixture';

const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

/** Table 1 with guacamole, a beer and a water (10,00 €) sent; the payment screen open on it. */
async function payTable(page: Page, hub: Hub, size?: { width: number; height: number }): Promise<Dining> {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, as);
  const o = await hub.ok<any>('POST', '/orders', {
    type: 'dine_in', tableId: d.tables['1'], covers: 3,
    lines: [d.products.guac, d.products.beer, d.products.water].map((productId) => ({ productId, quantity: 1 })),
  }, as);
  await hub.ok('POST', `/orders/${o.id}/send`, {}, as);
  if (size) await page.setViewportSize(size);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: /^1, / }).click();
  await expect(page.getByRole('list', { name: 'Líneas' })).toContainText('Guacamole');
  await page.getByRole('button', { name: 'Cobrar', exact: true }).click();
  return d;
}

/** Where each control is drawn now (whatever it says). */
async function places(controls: Locator): Promise<string[]> {
  return controls.evaluateAll((els) => els.map((el, i) => {
    const r = el.getBoundingClientRect();
    return `${i} ${el.tagName} @ ${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}×${Math.round(r.height)}`;
  }));
}

/** The payment's controls that stay whatever the figures say: the choices, the boxes, the keypad. */
const steadyOf = (panel: Locator) => panel.getByRole('radio').or(panel.getByRole('checkbox')).or(panel.getByRole('textbox'))
  .or(panel.getByRole('button', { name: /^(\d|00|Borrar|Sin propina|Volver al pedido|Entre \d|Justo)$/ }));

test('split by amount pressed before the figures are in: the marked share is what is offered, or nothing', async ({ page, hub }) => {
  // the hub's figures wait until the test lets them through
  let release: () => void = () => {};
  const held = new Promise<void>((r) => (release = r));
  await page.route(/\/orders\/[^/]+\/tender$/, async (route) => { await held; await route.continue(); });
  const d = await payTable(page, hub);
  const panel = page.getByRole('region', { name: 'Cobro' });
  await panel.getByRole('radio', { name: 'Dividir por importe' }).click();
  const amount = panel.getByRole('textbox', { name: 'Importe' });
  const take = panel.getByRole('button', { name: /^Cobrar .* Efectivo$/ });
  // "Entre 2" is marked, and nothing else is offered in its place
  await expect(panel.getByRole('button', { name: 'Entre 2' })).toHaveAttribute('aria-pressed', 'true');
  await expect(amount).toHaveValue('');
  await expect(amount).not.toHaveAttribute('aria-invalid', 'true');
  await expect(take).toBeDisabled();
  await expect(take).not.toContainText(euro(1000));
  release();
  await expect(amount).toHaveValue('5,00');
  await expect(panel.getByRole('button', { name: `Cobrar ${euro(500)} Efectivo` })).toBeEnabled();
  // another share, then an amount typed: the share marked is the one offered, and a typed one marks none
  await panel.getByRole('button', { name: 'Entre 4' }).click();
  await expect(amount).toHaveValue('2,50');
  await expect(panel.getByRole('button', { name: 'Entre 4' })).toHaveAttribute('aria-pressed', 'true');
  await amount.fill('3');
  await expect(panel.getByRole('button', { name: `Cobrar ${euro(300)} Efectivo` })).toBeEnabled();
  for (const n of [2, 3, 4, 5, 6]) await expect(panel.getByRole('button', { name: `Entre ${n}` })).toHaveAttribute('aria-pressed', 'false');
  // the first of two guests pays; the second is offered what is left
  await panel.getByRole('button', { name: 'Entre 2' }).click();
  await panel.getByRole('button', { name: `Cobrar ${euro(500)} Efectivo` }).click();
  await expect(amount).toHaveValue('5,00');
  await expect(panel.getByRole('button', { name: `Cobrar ${euro(500)} Efectivo` })).toBeEnabled();
  await d.printer.stop();
});

for (const size of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
  test(`at ${size.width} × ${size.height} the payment's taps land where they were drawn`, async ({ page, hub }) => {
    const d = await payTable(page, hub, size);
    const panel = page.getByRole('region', { name: 'Cobro' });
    const controls = steadyOf(panel);

    await test.step('three chosen lines, tapped where they were drawn before the first tap', async () => {
      await panel.getByRole('radio', { name: 'Líneas elegidas' }).click();
      const boxes = panel.getByRole('list', { name: 'Líneas a pagar' }).getByRole('checkbox');
      await expect(boxes).toHaveCount(3);
      const before = await places(controls);
      const at = await Promise.all((await boxes.all()).map((b) => b.boundingBox()));
      for (const [i, b] of at.entries()) {
        await page.mouse.click(b!.x + b!.width / 2, b!.y + b!.height / 2);
        await expect(page.getByRole('status').filter({ hasText: 'Las líneas elegidas:' })).toContainText(euro([600, 850, 1000][i]));
      }
      for (const b of await boxes.all()) await expect(b).toBeChecked();
      expect(await places(controls)).toEqual(before);
      await screenshot(page, 'service', `pay-lines-${size.width}-es`);
    });

    await test.step('split by amount: the change of the cash handed over shows, and nothing moves', async () => {
      await panel.getByRole('radio', { name: 'Dividir por importe' }).click();
      await expect(panel.getByRole('button', { name: `Cobrar ${euro(500)} Efectivo` })).toBeVisible();
      const handed = panel.getByRole('group', { name: 'Entregado' });
      await expect(handed.getByRole('button')).toHaveCount(4);
      await handed.scrollIntoViewIfNeeded();
      const before = await places(controls);
      await handed.getByRole('button', { name: euro(1000) }).click();
      await expect(page.getByRole('status').filter({ hasText: 'Cambio:' })).toContainText(euro(500));
      expect(await places(controls)).toEqual(before);
      await screenshot(page, 'service', `pay-amount-${size.width}-es`);
    });
    await d.printer.stop();
  });
}

test('a dish\'s choices stay where they were drawn as they are picked, and the menu stays on its category', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const drinks = (await hub.ok<any>('GET', '/menu', undefined, as)).categories.find((c: any) => c.name === 'Bebidas').id;
  await hub.ok('POST', '/products/page', {
    name: 'Refresco', categoryId: drinks, sizes: [{ name: 'Normal' }], pricesCents: [300], lines: [],
    groups: [{ name: 'Sabor', minSelect: 1, maxSelect: 1, options: ['Limón', 'Naranja', 'Cola'].map((label) => ({ label, qtys: [0], extraAllowed: true, extraPriceCents: 50 })) }],
  }, as);
  await page.setViewportSize({ width: 1024, height: 700 });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: 'Nuevo para llevar' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Refresco').click();
  const editor = page.getByRole('region', { name: 'Refresco' });
  const controls = editor.locator('button, input');
  const before = await places(controls);
  await editor.getByRole('button', { name: 'Naranja' }).click();
  await expect(editor.getByRole('button', { name: 'Extra de Naranja' })).toBeVisible();
  expect(await places(controls)).toEqual(before);
  await editor.getByRole('button', { name: 'Extra de Naranja' }).click();
  await editor.getByRole('button', { name: 'Añadir al pedido' }).click();
  // back on the menu where it was
  await expect(page.getByRole('tab', { name: 'Bebidas' })).toHaveAttribute('aria-selected', 'true');
  await expect(tile(page, 'Agua')).toBeVisible();
  await d.printer.stop();
});
