// What did not print is kept with its order, not in one page's memory: a
// kitchen ticket the printer never printed is still said after a reload, on
// its order and in the inbox, and can be printed again from either; so is a
// bill, until one prints.
import type { Page } from '@playwright/test';
import { expect, openApp, screenshot, test } from '../harness';
import { seedDining } from './fixture';

const button = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

test('a ticket that did not print outlives a reload, reaches the inbox and prints again from there', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await button(page, '2').click();
  await page.getByRole('group', { name: '¿Cuántos comensales?' }).getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await button(page, 'Caña').click();
  d.printer.stalled = true;
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  const failed = page.getByRole('alert').filter({ hasText: 'Caja no imprimió' });
  await expect(failed.getByRole('list', { name: 'Líneas del ticket que no se imprimió' })).toContainText('1 × Caña');

  // the page starts again: the ticket is still owed, on its order
  d.printer.stalled = false;
  await page.reload();
  await button(page, '2').click();
  await expect(failed.getByRole('list', { name: 'Líneas del ticket que no se imprimió' })).toContainText('1 × Caña');

  // and in the inbox, with the way to print it
  await page.getByRole('button', { name: 'Volver a la sala' }).click();
  await page.getByRole('button', { name: 'Solicitudes', exact: true }).click();
  await expect(failed).toContainText('recibió el ticket pero no confirmó que lo imprimió');
  await screenshot(page, 'service', 'inbox-unprinted-es');
  d.printer.clear();
  await failed.getByRole('button', { name: 'Imprimir de nuevo en Caja' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Ticket impreso en Caja.' })).toBeVisible();
  await expect(failed).toHaveCount(0);
  await expect.poll(() => d.printer.text).toContain('Ca\xf1a');

  // printed: the order no longer says it is owed, after a reload either
  await page.reload();
  await page.getByRole('button', { name: 'Sala', exact: true }).click();
  await button(page, '2').click();
  await expect(page.getByRole('list', { name: 'Líneas' })).toContainText('Caña');
  await expect(failed).toHaveCount(0);
  await d.printer.stop();
});

test('a bill that did not print is still said after a reload, until one prints', async ({ page, hub }) => {
  const d = await seedDining(hub, 'en');
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: /^1, / }).click();
  await page.getByRole('button', { name: '3 guests' }).click();
  await page.getByRole('tab', { name: 'Drinks' }).click();
  await page.getByRole('button', { name: /^Agua, / }).click();
  d.printer.stalled = true;
  await page.getByRole('button', { name: 'Print bill' }).click();
  const failed = page.getByRole('alert').filter({ hasText: 'Caja did not print' });
  await expect(failed).toContainText('print the bill again');

  d.printer.stalled = false;
  await page.reload();
  await page.getByRole('button', { name: /^1, / }).click();
  await expect(failed).toContainText('print the bill again');
  await page.getByRole('button', { name: 'Print bill' }).click();
  await expect(page.getByText('The bill is printed.')).toBeVisible();
  await expect(failed).toHaveCount(0);
  await d.printer.stop();
});

test('at 1280 × 800 what did not print keeps its own scrolled box: the lines and Print bill stay in the window; the receipt is said printed once the printer said so', async ({ page, hub }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const d = await seedDining(hub, 'en');
  const as = { session: d.manager.session };
  await hub.ok('POST', '/shifts', { openingFloatCents: 0 }, as);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: /^1, / }).click();
  await page.getByRole('button', { name: '3 guests' }).click();
  await page.getByRole('tab', { name: 'Drinks' }).click();
  d.printer.stalled = true;
  for (const dish of ['Agua', 'Caña']) {
    await page.getByRole('button', { name: new RegExp(`^${dish}, `) }).click();
    await page.getByRole('button', { name: 'Send to kitchen' }).click();
    await expect(page.getByRole('alert').filter({ hasText: 'Caja did not print' }).filter({ hasText: dish })).toBeVisible();
  }
  await page.getByRole('button', { name: 'Print bill' }).click();
  await expect(page.getByRole('alert').filter({ hasText: 'print the bill again' })).toBeVisible();
  const cart = page.getByRole('complementary', { name: 'Order' });
  for (const name of ['Send to kitchen', 'Pay', 'Print bill', 'More actions']) {
    const b = (await cart.getByRole('button', { name, exact: true }).boundingBox())!;
    expect(b.y + b.height, name).toBeLessThanOrEqual(800);
  }
  expect((await cart.getByRole('list', { name: 'Lines', exact: true }).boundingBox())!.height).toBeGreaterThanOrEqual(80);
  await screenshot(page, 'service', 'unprinted-cart-1280-en');

  // the receipt prints with the payment: said printed once the printer took it, never before
  d.printer.stalled = false;
  d.printer.clear();
  await page.getByRole('button', { name: 'Pay', exact: true }).click();
  await page.getByRole('radio', { name: 'Card' }).click();
  await page.getByRole('button', { name: /^Take .* Card$/ }).click();
  await expect(page.getByRole('heading', { name: /^Order #1 is paid$/ })).toBeVisible();
  await expect(page.getByText('The receipt is printed.')).toBeVisible();
  await expect(page.getByText('The receipt is printing.')).toHaveCount(0);
  expect(d.printer.text).toContain('Card');
  await d.printer.stop();
});
