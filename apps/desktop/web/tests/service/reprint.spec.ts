// A kitchen ticket that did not print stays on the screen that sent it, with
// its lines, until staff print it again.
import type { Page } from '@playwright/test';
import { expect, openApp, screenshot, test } from '../harness';
import { LoopbackPrinter, seedDining } from './fixture';

const button = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

async function openTable(page: Page, name: string) {
  await button(page, name).click();
  const covers = page.getByRole('group', { name: '¿Cuántos comensales?' });
  if (await covers.isVisible()) await covers.getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
}

test('a ticket the printer took but did not print is shown with its lines and printed again', async ({ page, hub }) => {
  const d = await seedDining(hub);
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await openTable(page, '2');
  await button(page, 'Caña').click();
  d.printer.stalled = true;
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();

  const failed = page.getByRole('alert').filter({ hasText: 'Caja no imprimió' });
  await expect(failed).toContainText('recibió el ticket pero no confirmó que lo imprimió');
  await expect(failed.getByRole('list', { name: 'Líneas del ticket que no se imprimió' })).toContainText('1 × Caña');
  await screenshot(page, 'service', 'reprint-es');

  // Sending the next line does not take the failed ticket off the screen.
  d.printer.stalled = false;
  await button(page, 'Agua').click();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect.poll(() => d.printer.text).toContain('Agua');
  // that send printed, so the screen went back to the floor: the table shows the failed ticket again
  await button(page, '2').click();
  await expect(failed.getByRole('list', { name: 'Líneas del ticket que no se imprimió' })).toContainText('1 × Caña');

  d.printer.clear();
  await failed.getByRole('button', { name: 'Imprimir de nuevo en Caja' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Ticket impreso en Caja.' })).toBeVisible();
  await expect(page.getByRole('alert').filter({ hasText: 'Caja no imprimió' })).toHaveCount(0);
  await expect.poll(() => d.printer.text).toContain('Ca\xf1a');
  await d.printer.stop();
});

test('in English, a ticket a stalled printer did not print goes to another kitchen printer', async ({ page, hub }) => {
  const d = await seedDining(hub, 'en');
  const bar = new LoopbackPrinter();
  await bar.start();
  const kitchen = (await hub.ok<any[]>('GET', '/stations', undefined, { session: d.manager.session })).find((s) => s.isFallback);
  const p = await hub.ok<any>('POST', '/printers', { name: 'Bar', kind: 'network', address: bar.address }, { session: d.r.owner.session });
  await hub.ok('PATCH', `/stations/${kitchen.id}`, { printerIds: [...kitchen.printerIds, p.id] }, { session: d.r.owner.session });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: /^1, / }).click();
  await page.getByRole('button', { name: '3 guests' }).click();
  await page.getByRole('tab', { name: 'Drinks' }).click();
  await page.getByRole('button', { name: /^Agua, / }).click();
  d.printer.stalled = true;
  await page.getByRole('button', { name: 'Send to kitchen' }).click();

  const failed = page.getByRole('alert').filter({ hasText: 'Caja did not print' });
  await expect(failed).toContainText('it took the ticket but did not confirm printing it');
  await expect(failed.getByRole('list', { name: 'Lines of the ticket that did not print' })).toContainText('1 × Agua');
  await screenshot(page, 'service', 'reprint-en');
  await failed.getByRole('button', { name: 'Print on Bar' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Ticket printed on Bar.' })).toBeVisible();
  await expect.poll(() => bar.text).toContain('Agua');
  await bar.stop();
  await d.printer.stop();
});

test('the bill says it is printing only until the printer took it, and says what failed when it did not', async ({ page, hub }) => {
  const d = await seedDining(hub, 'en');
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  await page.getByRole('button', { name: /^1, / }).click();
  await page.getByRole('button', { name: '3 guests' }).click();
  await page.getByRole('tab', { name: 'Drinks' }).click();
  await page.getByRole('button', { name: /^Agua, / }).click();
  const printing = page.getByText('The bill is printing…');

  d.printer.stalled = true;
  await page.getByRole('button', { name: 'Print bill' }).click();
  await expect(printing).toBeVisible();
  const failed = page.getByRole('alert').filter({ hasText: 'Caja did not print' });
  await expect(failed).toContainText('print the bill again');
  await expect(printing).toHaveCount(0);
  await screenshot(page, 'service', 'bill-failed-en');

  d.printer.stalled = false;
  await page.getByRole('button', { name: 'Print bill' }).click();
  await expect(page.getByText('The bill is printed.')).toBeVisible();
  await expect(printing).toHaveCount(0);
  await expect(failed).toHaveCount(0);
  await expect.poll(() => d.printer.text).toContain('BILL');
  // old news goes by itself: nothing about this bill stays on through the payments
  await expect(page.getByText('The bill is printed.')).toHaveCount(0, { timeout: 10_000 });
  await d.printer.stop();
});
