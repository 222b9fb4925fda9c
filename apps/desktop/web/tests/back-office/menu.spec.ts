import { test, expect, seedRestaurant, addStaff, screenshot } from '../harness';
import { png, seedMenu, openAs } from './fixtures';

test('a manager builds a category and a product page that the register can then sell with its choice', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const { ingredients } = await seedMenu(hub, r);
  const m = await addStaff(hub, r, { name: 'Marta', role: 'manager', pin: '4321' });
  await openAs(page, hub, m, 'office/menu');

  await page.getByRole('button', { name: 'Nueva categoría' }).click();
  const catForm = page.getByRole('form', { name: 'Nueva categoría' });
  await catForm.getByLabel('Nombre').fill('Bebidas');
  await catForm.getByRole('button', { name: 'Guardar' }).click();
  await expect(page.getByRole('button', { name: /^Bebidas/ })).toHaveAttribute('aria-pressed', 'true');

  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  const form = page.getByRole('form', { name: 'Nuevo producto' });
  // A page without a name is refused at its field, and what was typed stays.
  await form.getByLabel('Precio del tamaño 1').fill('45');
  await form.getByRole('button', { name: 'Crear producto' }).click();
  await expect(form.getByRole('alert').first()).toBeVisible();
  await expect(form.getByLabel('Precio del tamaño 1')).toHaveValue('45');

  await form.getByLabel('Nombre', { exact: true }).fill('Latte');
  await form.getByLabel('Nombre del tamaño 1').fill('Chico');
  await form.getByRole('button', { name: 'Añadir tamaño' }).click();
  await form.getByLabel('Nombre del tamaño 2').fill('Grande');
  await form.getByLabel('Precio del tamaño 2').fill('55,50');
  await form.getByRole('button', { name: 'Añadir ingrediente' }).click();
  await form.getByLabel('Ingrediente 1', { exact: true }).selectOption({ label: 'Café molido (g)' });
  await form.getByLabel('Chico (g)').fill('18');
  await form.getByLabel('Grande (g)').fill('22,5');
  await form.getByRole('button', { name: 'Añadir grupo' }).click();
  await form.getByLabel('Nombre del grupo 1').fill('Leche');
  await form.getByLabel('Mínimo').fill('1');
  await form.getByRole('button', { name: 'Añadir opción' }).click();
  await form.getByRole('button', { name: 'Añadir opción' }).click();
  const first = form.getByRole('group', { name: 'Opción 1' });
  await first.getByLabel('Nombre de la opción 1').fill('Entera');
  await first.getByLabel('Elegida de entrada').check();
  const second = form.getByRole('group', { name: 'Opción 2' });
  await second.getByLabel('Nombre de la opción 2').fill('Deslactosada');
  await second.getByLabel('Ingrediente de la opción 2').selectOption({ label: 'Leche (ml)' });
  await second.getByLabel('Chico (ml)').fill('200');
  await second.getByLabel('Grande (ml)').fill('300');
  await second.getByLabel('Suma al precio').fill('5');
  await form.getByRole('button', { name: 'Crear producto' }).click();

  await expect(page.getByText('Producto guardado.')).toBeVisible();
  const costing = page.getByRole('region', { name: 'Costos por tamaño' });
  await expect(costing.getByRole('row')).toHaveCount(3);
  await screenshot(page, 'back-office', 'product-es');

  // The register sells it: the page's sizes, recipe and choice reach the menu and the quote.
  const menu = await hub.ok('GET', '/menu', undefined, { session: m.session });
  const latte = menu.products.find((p: any) => p.name === 'Latte');
  expect(latte.sizes.map((s: any) => [s.name, s.priceCents])).toEqual([['Chico', 4500], ['Grande', 5550]]);
  const group = latte.choiceGroups[0];
  expect(group.minSelect).toBe(1);
  const lactose = group.options.find((o: any) => o.name === 'Deslactosada');
  const quote = await hub.ok('POST', '/orders/quote', {
    lines: [{ productId: latte.id, sizeId: latte.sizes[1].id, quantity: 1, options: [{ lineId: lactose.id }] }],
  }, { session: m.session });
  expect(quote.lines[0].unitPriceCents).toBe(5550 + 500);
  expect(quote.lines[0].modifiers.map((x: any) => x.name)).toContain('Deslactosada');
  const page1 = await hub.ok('GET', `/products/${latte.id}/page`, undefined, { session: m.session });
  expect(page1.recipe.lines[0]).toMatchObject({ ingredientId: ingredients.coffee, qtys: [18_000, 22_500] });
});

test('a photo upload shows the hub’s resized photo and thumbnail', async ({ page, hub }) => {
  // The test build's hub decodes and scales a large photo slowly, the more
  // so on a machine busy with other tests.
  test.slow();
  const r = await seedRestaurant(hub);
  const { productId } = await seedMenu(hub, r);
  await openAs(page, hub, r.owner, `office/menu/product/${productId}`);
  const section = page.getByRole('region', { name: 'Foto' });
  await section.getByLabel('Subir foto').setInputFiles({ name: 'torta.png', mimeType: 'image/png', buffer: png(1600, 1200) });
  const full = page.getByRole('img', { name: 'Foto de Torta' });
  const thumb = page.getByRole('img', { name: 'Miniatura de Torta' });
  await expect(full).toBeVisible({ timeout: 60_000 });
  await expect(thumb).toBeVisible();
  await expect.poll(() => full.evaluate((i: HTMLImageElement) => [i.naturalWidth, i.naturalHeight])).toEqual([800, 600]);
  await expect.poll(() => thumb.evaluate((i: HTMLImageElement) => [i.naturalWidth, i.naturalHeight])).toEqual([360, 270]);
  expect(await full.getAttribute('src')).toMatch(/^blob:/);
  await screenshot(page, 'back-office', 'photo-es');

  // Something that is not an image is refused in words, and the photo stays.
  await section.getByLabel('Cambiar foto').setInputFiles({ name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('not an image') });
  await expect(page.getByRole('alert').first()).toBeVisible();
  await expect(full).toBeVisible();
});
