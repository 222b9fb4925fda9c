// What the order screen does before the hub answers and where the focus goes:
// a table opened from the keyboard keeps the focus on the order screen, the
// "Más" panel takes it and gives it back, a kept draft never shows a total of
// nothing while its quote is on the way, and the request picker's options
// keep each name in a run of its own.
import type { Page } from '@playwright/test';
import { expect, hardNames, iso, openApp, test } from '../harness';
import { euro, seedDining } from './fixture';

const table = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });
const focusedIsBody = (page: Page) => page.evaluate(() => document.activeElement === document.body || document.activeElement == null);

test('the focus: a table opened with Enter, the order’s “Más” panel opened and closed', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/orders', { type: 'dine_in', tableId: d.tables['2'], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }] }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });

  // a free table and one with an order: the order screen takes the focus from the floor's button
  for (const name of ['1', '2']) {
    await table(page, name).focus();
    await page.keyboard.press('Enter');
    await expect(page.getByRole('complementary', { name: 'Pedido' })).toBeVisible();
    await expect(page.getByRole('tab', { selected: true })).toBeFocused();
    expect(await focusedIsBody(page)).toBe(false);
    await page.getByRole('button', { name: 'Volver a la sala' }).click();
  }

  await table(page, '2').click();
  const more = page.getByRole('button', { name: 'Más acciones' });
  await more.click();
  await expect(page.getByRole('region', { name: 'Opciones del pedido' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('region', { name: 'Opciones del pedido' })).toHaveCount(0);
  await expect(more).toBeFocused();
  // and by its own "Volver"
  await more.click();
  await page.getByRole('region', { name: 'Opciones del pedido' }).getByRole('button', { name: 'Volver' }).click();
  await expect(more).toBeFocused();
  await d.printer.stop();
});

test('a draft kept while the hub was away opens with its lines and no false total while it is quoted', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  // typed with no answer from the quote, then left
  await page.route(/\/orders\/quote$/, (route) => route.abort('connectionrefused'));
  await table(page, '4').click();
  await page.getByRole('group', { name: '¿Cuántos comensales?' }).getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await page.getByRole('button', { name: /^Caña, / }).click();
  await expect(page.getByLabel('Totales')).toContainText('—');
  await page.getByRole('button', { name: 'Volver a la sala' }).click();

  // back, with a slow answer: every total drawn before it is the word, never 0,00 €
  await page.unroute(/\/orders\/quote$/);
  let release!: () => void;
  const held = new Promise<void>((r) => { release = r; });
  await page.route(/\/orders\/quote$/, async (route) => { await held; await route.continue(); });
  await page.evaluate(() => {
    const w = window as any;
    w.__totals = [] as string[];
    new MutationObserver(() => {
      const x = document.querySelector('[aria-label="Totales"]')?.textContent;
      if (x) w.__totals.push(x.replace(/\s/g, ' '));
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await table(page, '4').click();
  await expect(page.getByRole('list', { name: 'Líneas' })).toContainText('Caña');
  await expect(page.getByLabel('Totales')).toContainText('Calculando…');
  release();
  await expect(page.getByLabel('Totales')).toContainText(euro(250));
  const seen = await page.evaluate(() => (window as any).__totals as string[]);
  expect(seen.some((x) => x.includes(euro(0).replace(/\s/g, ' ')))).toBe(false);
  await d.printer.stop();
});

test('the request picker: each option names its room and table, each name a run of its own', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const rtl = hardNames('area').rtl;
  const room = await hub.ok<any>('POST', '/areas', { name: rtl }, as);
  await hub.ok('POST', '/tables', { areaId: room.id, name: '1', seats: 2, sort: 1 }, as);
  await openApp(page, hub, { session: d.manager, hash: 'requests' });
  const pick = page.getByRole('combobox', { name: 'Mesa' });
  await expect(pick.locator('option')).toHaveCount(8);
  const options = await pick.locator('option').allTextContents();
  expect(options).toContain(`${iso('Sala')}: ${iso('1')}`);
  expect(options).toContain(`${iso(rtl)}: ${iso('1')}`);
  await pick.selectOption({ label: `${iso(rtl)}: ${iso('1')}` });
  await page.getByRole('button', { name: 'Llamar al camarero', exact: true }).click();
  await expect(page.getByText(/^Solicitud creada para/)).toBeVisible();
  await d.printer.stop();
});

test('the adjustment forms are the frame’s: a pick left out is said at its buttons, and the pick clears it', async ({ page, hub }) => {
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  const o = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables['3'], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }, { productId: d.products.water, quantity: 1 }] }, as);
  await hub.ok('POST', `/orders/${o.id}/send`, { confirmLowStock: true }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await table(page, '3').click();
  await page.getByRole('button', { name: 'Más acciones' }).click();
  await page.getByRole('button', { name: 'Anular una línea' }).click();
  const form = page.getByRole('form', { name: 'Anular una línea' });
  await form.getByRole('button', { name: 'Plato equivocado' }).click();
  await form.getByRole('button', { name: 'Anular línea' }).click();
  const line = form.getByRole('radiogroup', { name: 'Línea' });
  await expect(line).toHaveAttribute('aria-invalid', 'true');
  await expect(line).toHaveAccessibleDescription('Obligatorio.');
  await line.getByRole('radio', { name: /Caña/ }).click();
  await expect(line).not.toHaveAttribute('aria-invalid', 'true');
  // a sent line asks whether it was made, at its own buttons
  await form.getByRole('button', { name: 'Anular línea' }).click();
  const made = form.getByRole('radiogroup', { name: '¿Se llegó a preparar?' });
  await expect(made).toHaveAttribute('aria-invalid', 'true');
  await made.getByRole('radio', { name: 'No preparado (vuelve al stock)' }).click();
  await form.getByRole('button', { name: 'Anular línea' }).click();
  await expect(page.getByText('Línea anulada.')).toBeVisible();
  const held = await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as);
  expect(held.items.filter((i: any) => i.voidedAt).map((i: any) => i.name)).toEqual(['Caña']);
  await d.printer.stop();
});
