import { readFileSync } from 'node:fs';
import { test, expect, seedRestaurant, addStaff, screenshot, iso } from '../harness';
import { moneyIn, seedMenu, sell, openAs } from './fixtures';

test('a purchase raises stock and its movement is listed', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const { ingredients } = await seedMenu(hub, r);
  await openAs(page, hub, r.owner, 'office/inventory');
  await page.getByRole('tab', { name: 'Compras' }).click();
  const form = page.getByRole('form', { name: 'Compras' });
  await form.getByLabel('Ingrediente 1').selectOption({ label: `${iso('Leche')} (0 ml)` });
  // Two boxes of 12 l, bought in the ingredient's purchase unit.
  await form.getByLabel('Unidad 1').selectOption({ label: `${iso('caja')} (12000 ml)` });
  await form.getByLabel('Cantidad 1').fill('2');
  await form.getByLabel('Pagado 1 (opcional)').fill('480');
  await form.getByRole('button', { name: 'Registrar compra' }).click();
  await expect(form.getByText('Leche: 24000 ml')).toBeVisible();

  const list = await hub.ok('GET', '/ingredients', undefined, { session: r.owner.session });
  expect(list.find((i: any) => i.id === ingredients.milk).onHandMilli).toBe(24_000_000);

  await page.getByRole('tab', { name: 'Movimientos' }).click();
  const row = page.getByRole('row', { name: /Leche/ }).first();
  await expect(row).toContainText('+24000 ml');
  await expect(row).toContainText('Compra');
  await screenshot(page, 'back-office', 'movements-es');
});

test('the sales report of the day shows what was paid, and a CSV export is saved as a download', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const { productId } = await seedMenu(hub, r);
  const a = await sell(hub, r, productId, 2);
  const b = await sell(hub, r, productId, 1);
  const m = await addStaff(hub, r, { name: 'Marta', role: 'manager', pin: '4321' });
  await openAs(page, hub, m, 'office/reports');

  // The dashboard of today.
  const total = await moneyIn(page, a.totalCents + b.totalCents, 'es');
  await expect(page.locator('.bo-figure', { hasText: 'Total' }).first()).toContainText(total);
  await screenshot(page, 'back-office', 'dashboard-es');
  // Days are named as the language writes them ("17 dic"), not "12-17"; one
  // hour of sales is one bar of a week's width, not one across the chart.
  const days = await page.locator('figure.bo-chart', { hasText: 'Últimos 7 días' }).locator('text.bo-axis').allTextContents();
  expect(days).toHaveLength(7);
  for (const day of days) expect(day).toMatch(/^\d{1,2} \p{L}+\.?$/u);
  const hourBars = page.locator('figure.bo-chart', { hasText: 'Ventas por hora' }).locator('rect.bo-bar');
  await expect(hourBars).toHaveCount(1);
  expect(Number(await hourBars.getAttribute('width'))).toBeLessThanOrEqual(640 / 7);

  await page.getByRole('tab', { name: 'Ventas' }).click();
  const figure = (name: string) => page.getByRole('term').filter({ hasText: new RegExp(`^${name}$`) }).locator('xpath=following-sibling::dd');
  await expect(figure('Total')).toHaveText(total);
  await expect(figure('Pedidos')).toHaveText('2');
  await expect(page.getByRole('region', { name: 'Por producto' }).getByRole('row', { name: /Torta/ })).toContainText('3');
  await screenshot(page, 'back-office', 'sales-es');

  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Exportar pedidos' }).click();
  const d = await download;
  expect(d.suggestedFilename()).toMatch(/^tavlo-pedidos-\d{4}-\d{2}-\d{2}\.csv$/);
  const text = readFileSync((await d.path())!, 'utf8');
  expect(text.charCodeAt(0)).toBe(0xfeff);
  expect(text.trimEnd().split('\r\n')).toHaveLength(3);
  await expect(page.getByText(/Guardado en Descargas/)).toBeVisible();
});

test('a shift’s X report is shown and printed on request', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const { productId } = await seedMenu(hub, r);
  const order = await sell(hub, r, productId, 1);
  await openAs(page, hub, r.owner, 'office/reports');
  await page.getByRole('tab', { name: 'Turnos' }).click();
  await page.getByRole('button', { name: /^Turno 1/ }).click();
  const report = page.getByRole('region', { name: 'Turno 1' });
  await expect(report.getByRole('heading', { name: 'Informe X del turno 1' })).toBeVisible();
  await expect(report.locator('.bo-figure', { hasText: 'Total' }).first()).toContainText(await moneyIn(page, order.totalCents, 'es'));
  // No receipt printer: the refusal is told in words.
  await report.getByRole('button', { name: 'Imprimir X' }).click();
  await expect(report.getByRole('alert')).toBeVisible();
  await screenshot(page, 'back-office', 'shift-es');
});

const DAYS = {
  es: { tab: 'Ventas', other: 'Otras fechas', first: 'Desde', last: 'Hasta (incluido)', show: 'Ver', bad: '13/13/2026',
    badSays: 'Escribe la fecha como dd/mm/aaaa, por ejemplo 17/12/2026.', before: 'La fecha final no puede ser anterior a la inicial.', orders: 'Pedidos' },
  en: { tab: 'Sales', other: 'Other dates', first: 'From', last: 'To (included)', show: 'Show', bad: '13/01/2026',
    badSays: 'Type the date as mm/dd/yyyy, for example 12/17/2026.', before: 'The last day can’t be before the first.', orders: 'Orders' },
};

for (const lang of ['es', 'en'] as const) {
  test(`the days of a sales report are typed and shown as the restaurant writes dates, not as the browser does (${lang})`, async ({ page, hub }) => {
    const w = DAYS[lang];
    const r = await seedRestaurant(hub, { locale: lang });
    const { productId } = await seedMenu(hub, r);
    await sell(hub, r, productId, 1);
    await openAs(page, hub, r.owner, 'office/reports');
    await page.getByRole('tab', { name: w.tab }).click();
    await page.getByRole('button', { name: w.other }).click();
    const form = page.getByRole('form', { name: w.other });
    // The browser's own language is es-MX; the restaurant's decides.
    const day = (ms: number) => new Intl.DateTimeFormat(lang === 'es' ? 'es' : 'en-US', { timeZone: 'America/Mexico_City', day: '2-digit', month: '2-digit', year: 'numeric' }).format(ms);
    await expect(form.getByLabel(w.first)).toHaveValue(day(Date.now()));

    await form.getByLabel(w.first).fill(w.bad);
    await form.getByRole('button', { name: w.show }).click();
    await expect(form.getByText(w.badSays)).toBeVisible();
    await form.getByLabel(w.first).fill(day(Date.now() + 86_400_000));
    await form.getByRole('button', { name: w.show }).click();
    await expect(form.getByText(w.before)).toBeVisible();
    await screenshot(page, 'back-office', `report-days-${lang}`);

    await form.getByLabel(w.first).fill(day(Date.now() - 2 * 86_400_000));
    await form.getByRole('button', { name: w.show }).click();
    const figure = page.getByRole('term').filter({ hasText: new RegExp(`^${w.orders}$`) }).locator('xpath=following-sibling::dd');
    await expect(figure).toHaveText('1');
    await expect(form.getByRole('alert')).toHaveCount(0);
  });
}
