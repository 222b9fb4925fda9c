// A kitchen ticket that did not print stays on the screen that sent it, with
// its lines, until staff print it again.
import type { Page } from '@playwright/test';
import { expect, openApp, screenshot, test } from '../harness';
import { seedDining } from './fixture';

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

  d.printer.stalled = false;
  d.printer.clear();
  await failed.getByRole('button', { name: 'Imprimir de nuevo en Caja' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Ticket impreso en Caja.' })).toBeVisible();
  await expect(page.getByRole('alert').filter({ hasText: 'Caja no imprimió' })).toHaveCount(0);
  await expect.poll(() => d.printer.text).toContain('Ca\xf1a');
  await d.printer.stop();
});
