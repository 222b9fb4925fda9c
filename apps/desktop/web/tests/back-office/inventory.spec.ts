// The stock forms: lines checked at their fields before anything is sent, and
// what was typed kept when the person goes elsewhere and comes back.
import { test, expect, seedRestaurant, screenshot, iso } from '../harness';
import { openAs, seedMenu } from './fixtures';

const PURCHASE_CHECKS = [
  { line: 1, field: 'Cantidad 1', typed: '-5', says: 'No puede ser negativo.' },
  { line: 2, field: 'Cantidad 2', typed: '0', says: 'Tiene que ser más que cero.' },
  { line: 2, field: 'Pagado 2 (opcional)', typed: '-1', says: 'No puede ser negativo.' },
];

test('a purchase is checked line by line at its fields, and what was typed is back after leaving', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  await seedMenu(hub, r);
  await openAs(page, hub, r.owner, 'office/inventory');
  await page.getByRole('tab', { name: 'Compras' }).click();
  const form = page.getByRole('form', { name: 'Compras' });
  await form.getByLabel('Ingrediente 1').selectOption({ label: `${iso('Leche')} (0 ml)` });
  await form.getByRole('button', { name: 'Añadir línea' }).click();
  await form.getByLabel('Ingrediente 2').selectOption({ label: `${iso('Leche')} (0 ml)` });
  for (const c of PURCHASE_CHECKS) await form.getByLabel(c.field).fill(c.typed);
  await form.getByLabel('Nota (opcional)').fill('n'.repeat(201));
  await form.getByRole('button', { name: 'Registrar compra' }).click();

  for (const c of PURCHASE_CHECKS) await expect(form.getByRole('group', { name: `Línea ${c.line}` }).getByText(c.says)).toBeVisible();
  await expect(form.getByRole('group', { name: 'Línea 2' }).getByText('Este ingrediente ya está en otra línea: suma las cantidades en una.')).toBeVisible();
  await expect(form.getByText('Como mucho 200 caracteres (hay 201).')).toBeVisible();
  await screenshot(page, 'back-office', 'purchase-checks-es');
  expect((await hub.ok('GET', '/inventory/movements', undefined, s)).filter((m: any) => m.reason === 'purchase')).toEqual([]);

  // Away to the menu and back: the tab, its lines and what they hold are still there.
  await page.getByRole('navigation', { name: 'Gestión' }).getByRole('button', { name: 'Menú', exact: true }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'Menú' })).toBeVisible();
  await page.getByRole('navigation', { name: 'Gestión' }).getByRole('button', { name: 'Inventario', exact: true }).click();
  await expect(form.getByText('Se recuperó lo que habías escrito sin guardar.')).toBeVisible();
  await expect(form.getByLabel('Cantidad 1')).toHaveValue('-5');
  await expect(form.getByLabel('Ingrediente 2')).toHaveValue(await form.getByLabel('Ingrediente 1').inputValue());

  // Mended, it records, and the next purchase starts empty.
  await form.getByRole('button', { name: 'Quitar la línea 2' }).click();
  await form.getByLabel('Cantidad 1').fill('1500');
  await form.getByLabel('Nota (opcional)').fill('Lácteos del norte');
  await form.getByRole('button', { name: 'Registrar compra' }).click();
  await expect(form.getByText('Leche: 1500 ml')).toBeVisible();
  await expect(form.getByLabel('Cantidad 1')).toHaveValue('');
  await expect(form.getByText('Se recuperó lo que habías escrito sin guardar.')).toHaveCount(0);
});

test('waste needs its reason and a count may be zero; a refusal of the hub lands at its line', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  const { ingredients } = await seedMenu(hub, r);
  await openAs(page, hub, r.owner, 'office/inventory');

  await page.getByRole('tab', { name: 'Mermas' }).click();
  const waste = page.getByRole('form', { name: 'Mermas' });
  await waste.getByLabel('Ingrediente 1').selectOption({ index: 1 });
  await waste.getByLabel('Cantidad 1').fill('100');
  await waste.getByRole('button', { name: 'Registrar merma' }).click();
  await expect(waste.getByText('Obligatorio.')).toBeVisible();

  await page.getByRole('tab', { name: 'Conteos' }).click();
  const count = page.getByRole('form', { name: 'Conteos' });
  await count.getByLabel('Ingrediente 1').selectOption({ label: `${iso('Café molido')} (5000 g)` });
  await count.getByLabel('Contado 1').fill('0');
  // The hub's own refusal of a line is said at that line's field.
  await page.route(`${hub.url}/inventory/counts`, (route) =>
    route.fulfill({ status: 422, json: { error: { code: 'validation_failed', message: 'Invalid', details: { fields: [{ field: 'lines.0.countedMilli', code: 'out_of_range' }] } } } }),
  );
  await count.getByRole('button', { name: 'Registrar conteo' }).click();
  await expect(count.getByRole('group', { name: 'Línea 1' }).getByText('Está fuera del rango permitido.')).toBeVisible();
  await page.unroute(`${hub.url}/inventory/counts`);
  await count.getByRole('button', { name: 'Registrar conteo' }).click();
  await expect(count.getByText('Café molido: 0 g')).toBeVisible();
  const list = await hub.ok('GET', '/ingredients', undefined, s);
  expect(list.find((i: any) => i.id === ingredients.coffee).onHandMilli).toBe(0);
});

test('ingredient categories: a name that exists is said, the limit is said, and a half-typed one waits', async ({ page, hub }) => {
  const r = await seedRestaurant(hub, { locale: 'en' });
  const s = { session: r.owner.session };
  await hub.ok('POST', '/ingredient-categories', { name: 'Dairy' }, s);
  await openAs(page, hub, r.owner, 'office/inventory');
  await page.getByRole('tab', { name: 'Categories' }).click();
  await page.getByRole('button', { name: 'New category' }).click();
  const form = page.getByRole('form', { name: 'New category' });
  await form.getByLabel('Name').fill('dairy');
  await expect(form.getByText('There is already one called “dairy”. You can save anyway or rename it.')).toBeVisible();
  await form.getByLabel('Name').fill('D'.repeat(41));
  await form.getByRole('button', { name: 'Save' }).click();
  await expect(form.getByText('At most 40 characters (this has 41).')).toBeVisible();
  await form.getByLabel('Name').fill('Dry goods');

  await page.getByRole('tab', { name: 'Ingredients' }).click();
  await page.getByRole('tab', { name: 'Categories' }).click();
  await expect(form.getByLabel('Name')).toHaveValue('Dry goods');
  await screenshot(page, 'back-office', 'ingredient-categories-en');
  await form.getByRole('button', { name: 'Save' }).click();
  await expect(form).toHaveCount(0);

  await page.getByRole('button', { name: 'Rename Dairy' }).click();
  const rename = page.getByRole('form', { name: 'Rename Dairy' });
  await rename.getByLabel('Name').fill('Milk and cheese');
  await rename.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('row', { name: /Milk and cheese/ })).toBeVisible();
  const names = (await hub.ok('GET', '/ingredient-categories', undefined, s)).map((c: any) => c.name).sort();
  expect(names).toEqual(['Dry goods', 'Milk and cheese']);
});

test('stock movements: a page longer than its limit still offers the older rows, and a filter changed mid-load shows only its own', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  const made: { id: string }[] = [];
  for (let i = 1; i <= 60; i++) made.push(await hub.ok('POST', '/ingredients', { name: `Ing ${i}`, baseUnit: 'g' }, s));
  await hub.ok('POST', '/inventory/purchases', { lines: [{ ingredientId: made[0].id, qtyMilli: 1000 }] }, s);
  // 60 lines in one request: one millisecond, past the page's limit of 50
  await hub.ok('POST', '/inventory/purchases', { lines: made.map((m) => ({ ingredientId: m.id, qtyMilli: 2000 })) }, s);
  // the answer for the first ingredient waits until the filter has moved on
  let hold: () => void = () => undefined;
  const held = new Promise<void>((go) => (hold = go));
  await page.route(`${hub.url}/inventory/movements?*`, async (route) => {
    if (route.request().url().includes(`ingredientId=${made[0].id}`)) await held;
    await route.continue();
  });
  await openAs(page, hub, r.owner, 'office/inventory');
  await page.getByRole('tab', { name: 'Movimientos' }).click();
  const table = page.getByRole('table', { name: 'Movimientos' });
  // however the hub's clock split the purchase, the first page may end past 50 rows
  await page.getByRole('button', { name: 'Cargar más' }).click();
  await expect(table.getByRole('row')).toHaveCount(62);
  await expect(page.getByRole('button', { name: 'Cargar más' })).toHaveCount(0);

  const filter = page.getByLabel('Ingrediente', { exact: true });
  await filter.selectOption({ label: 'Ing 1' });
  await filter.selectOption({ label: 'Ing 2' });
  await expect(table.getByRole('row')).toHaveCount(2);
  hold();
  await page.waitForTimeout(300);
  await expect(table.getByRole('row')).toHaveCount(2);
  await expect(table.getByRole('cell', { name: 'Ing 1', exact: true })).toHaveCount(0);
});
