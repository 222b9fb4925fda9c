import { test, expect, seedRestaurant, addStaff, screenshot, iso } from '../harness';
import { moneyIn, png, seedMenu, openAs } from './fixtures';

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
  await form.getByLabel('Ingrediente 1', { exact: true }).selectOption({ label: `${iso('Café molido')} (g)` });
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
  await second.getByLabel('Ingrediente de la opción 2').selectOption({ label: `${iso('Leche')} (ml)` });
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

test('the lines of a product page are checked at their fields, a size removed takes its amounts, and the hub’s refusal of a price lands at its size', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await seedMenu(hub, r);
  await openAs(page, hub, r.owner, 'office/menu');
  const sent: string[] = [];
  page.on('request', (q) => q.method() === 'POST' && q.url().endsWith('/products/page') && sent.push(q.url()));
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  const form = page.getByRole('form', { name: 'Nuevo producto' });
  await form.getByLabel('Nombre', { exact: true }).fill('Café de olla');
  await form.getByLabel('Nombre del tamaño 1').fill('x'.repeat(31));
  await form.getByLabel('Precio del tamaño 1').fill('2000000');
  await form.getByRole('button', { name: 'Añadir tamaño' }).click();
  await form.getByLabel('Nombre del tamaño 2').fill('Grande');
  await form.getByLabel('Precio del tamaño 2').fill('40');
  await form.getByRole('button', { name: 'Añadir ingrediente' }).click();
  const line = form.getByRole('group', { name: 'Ingrediente 1 de la receta' });
  await line.getByLabel('Ingrediente 1', { exact: true }).selectOption({ label: `${iso('Café molido')} (g)` });
  const long = 'x'.repeat(31);
  // An amount is named by its size.
  await line.getByLabel(`${long} (g)`).fill('-3');
  await line.getByLabel('Grande (g)').fill('22,5');
  await form.getByRole('button', { name: 'Añadir grupo' }).click();
  const group = form.getByRole('group', { name: 'Grupo 1' });
  await group.getByLabel('Mínimo').fill('-1');
  await form.getByRole('button', { name: 'Crear producto' }).click();

  await expect(form.getByRole('group', { name: 'Tamaño 1' }).getByText('Como mucho 30 caracteres (hay 31).')).toBeVisible();
  await expect(line.getByText('No puede ser negativo.')).toBeVisible();
  await expect(group.getByText('No puede ser negativo.')).toBeVisible();
  await expect(group.getByText('Obligatorio.')).toBeVisible();
  await expect(group.getByText('Añade al menos una opción al grupo.')).toBeVisible();
  expect(sent).toEqual([]);
  await form.getByRole('button', { name: 'Quitar el grupo 1' }).click();

  // The first size goes, and the recipe keeps the amount of the size that stays.
  await form.getByRole('button', { name: 'Quitar el tamaño 1' }).click();
  await expect(line.getByLabel('Grande (g)')).toHaveValue('22,5');
  await expect(line.getByLabel(`${long} (g)`)).toHaveCount(0);
  await form.getByLabel('Precio del tamaño 1').fill('2000000');
  await form.getByRole('button', { name: 'Crear producto' }).click();
  await expect(form.getByRole('group', { name: 'Tamaño 1' }).getByText('Está fuera del rango permitido.')).toBeVisible();
  await screenshot(page, 'back-office', 'product-checks-es');
  await form.getByLabel('Precio del tamaño 1').fill('40');
  await form.getByRole('button', { name: 'Crear producto' }).click();
  await expect(page.getByText('Producto guardado.')).toBeVisible();
  const menu = await hub.ok('GET', '/menu', undefined, { session: r.owner.session });
  const made = menu.products.find((p: any) => p.name === 'Café de olla');
  const saved = await hub.ok('GET', `/products/${made.id}/page`, undefined, { session: r.owner.session });
  expect(saved.recipe.lines[0].qtys).toEqual([22_500]);
  expect(saved.recipe.sizes.map((s: any) => s.name)).toEqual(['Grande']);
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

// Numbers typed in the back office follow the language: its decimal mark, its
// thousands grouping ("1.000" is a thousand in Spanish, never one), and the other
// keyboard habit before no more than the field's decimals. Each case is
// [typed, sent (null: no number, the field is marked and nothing is sent), shown when edited again].
type Case = [typed: string, sent: number | null, shown?: string];
const NUMBERS: Record<'es' | 'en', { price: Case[]; low: Case[]; rate: Case[] }> = {
  es: {
    price: [['55,50', 5550, '55,50'], ['1.000', 100_000, '1000,00'], ['12.5', 1250, '12,50'], ['1.234,5', 123_450, '1234,50'],
      ['12,345', null], ['1,234.5', null], ['doce', null]],
    low: [['1.000', 1_000_000, '1000'], ['2,5', 2500, '2,5'], ['0.125', 125, '0,125'], ['1,2345', null]],
    rate: [['10,5', 1050, '10,5'], ['16.5', 1650, '16,5'], ['diez', null]],
  },
  en: {
    price: [['55.50', 5550, '55.50'], ['1,000', 100_000, '1000.00'], ['12,5', 1250, '12.50'], ['1,234.5', 123_450, '1234.50'],
      ['1.000', null], ['1.234,5', null], ['twelve', null]],
    low: [['1,000', 1_000_000, '1000'], ['2.5', 2500, '2.5'], ['0,125', 125, '0.125'], ['1.2345', null]],
    rate: [['10.5', 1050, '10.5'], ['16,5', 1650, '16.5'], ['ten', null]],
  },
};
const WORDS = {
  es: { editPrice: 'Cambiar el precio de Torta', price: 'Precio de Torta', save: 'Guardar', cancel: 'Cancelar', badNumber: 'Escribe un número, por ejemplo 12,50.',
    editCoffee: 'Editar Café molido', tooFine: 'Como mucho 3 decimales.', low: 'Mínimo (g)', cost: 'Costo por kg', taxes: 'Impuestos', editTax: 'Editar IVA', rate: 'Tasa (%)', badRate: 'Escribe la tasa en por ciento, por ejemplo 16 o 10,5.' },
  en: { editPrice: 'Change the price of Torta', price: 'Price of Torta', save: 'Save', cancel: 'Cancel', badNumber: 'Type a number, for example 12.50.',
    editCoffee: 'Edit Café molido', tooFine: 'At most 3 decimals.', low: 'Low level (g)', cost: 'Cost per kg', taxes: 'Taxes', editTax: 'Edit IVA', rate: 'Rate (%)', badRate: 'Type the rate in percent, for example 16 or 10.5.' },
};

for (const lang of ['es', 'en'] as const) {
  test(`prices, stock levels and tax rates are typed and shown the ${lang} way, and what is no number sends nothing`, async ({ page, hub }) => {
    test.slow();
    const r = await seedRestaurant(hub, { locale: lang });
    const { productId, ingredients } = await seedMenu(hub, r);
    const w = WORDS[lang];
    const s = { session: r.owner.session };
    const read = async () => {
      const menu = await hub.ok('GET', '/menu', undefined, s);
      const list = await hub.ok('GET', '/ingredients', undefined, s);
      return {
        price: menu.products.find((p: any) => p.id === productId).priceCents as number,
        rate: menu.taxRates.find((x: any) => x.name === 'IVA').rateBp as number,
        low: list.find((i: any) => i.id === ingredients.coffee).lowStockMilli as number,
      };
    };

    await openAs(page, hub, r.owner, 'office/menu');
    let cents = 8500;
    let shown = lang === 'es' ? '85,00' : '85.00';
    for (const [typed, sent, again] of NUMBERS[lang].price) {
      await page.getByRole('button', { name: w.editPrice }).click();
      const field = page.getByRole('textbox', { name: w.price });
      await expect(field, typed).toHaveValue(shown);
      await field.fill(typed);
      if (sent === null) {
        await expect(field, typed).toHaveAttribute('aria-invalid', 'true');
        await page.getByRole('button', { name: w.save }).click();
        await page.getByRole('button', { name: w.cancel }).click();
      } else {
        await expect(field, typed).not.toHaveAttribute('aria-invalid');
        await page.getByRole('button', { name: w.save }).click();
        await expect(page.getByRole('button', { name: w.editPrice }), typed).toHaveText(await moneyIn(page, sent, lang));
        [cents, shown] = [sent, again!];
      }
      expect((await read()).price, typed).toBe(cents);
    }

    await page.getByRole('tab', { name: w.taxes }).click();
    let bp = 1600;
    shown = '16';
    for (const [typed, sent, again] of NUMBERS[lang].rate) {
      await page.getByRole('button', { name: w.editTax }).click();
      const field = page.getByRole('textbox', { name: w.rate });
      await expect(field, typed).toHaveValue(shown);
      await field.fill(typed);
      await page.getByRole('button', { name: w.save }).click();
      if (sent === null) {
        await expect(page.getByText(w.badRate), typed).toBeVisible();
        await page.getByRole('button', { name: w.cancel }).click();
      } else {
        await expect(page.getByRole('row', { name: /IVA/ }), typed).toContainText(`${again} %`);
        [bp, shown] = [sent, again!];
      }
      expect((await read()).rate, typed).toBe(bp);
    }

    await page.evaluate(() => (location.hash = '#/office/inventory'));
    let milli = 1_000_000;
    shown = '1000';
    for (const [typed, sent, again] of NUMBERS[lang].low) {
      await page.getByRole('button', { name: w.editCoffee }).click();
      const form = page.getByRole('form', { name: w.editCoffee });
      await expect(form.getByLabel(w.cost), typed).toHaveValue(lang === 'es' ? '0,30' : '0.30');
      const field = form.getByLabel(w.low);
      await expect(field, typed).toHaveValue(shown);
      await field.fill(typed);
      await form.getByRole('button', { name: w.save }).click();
      if (sent === null) {
        // a fourth decimal is a number the hub cannot keep: said as such
        await expect(form.getByText(w.tooFine), typed).toBeVisible();
        await form.getByRole('button', { name: w.cancel }).click();
      } else {
        await expect(form, typed).toHaveCount(0);
        await expect(page.getByRole('row', { name: /Café molido/ }), typed).toContainText(`${again} g`);
        [milli, shown] = [sent, again!];
      }
      expect((await read()).low, typed).toBe(milli);
    }
    await screenshot(page, 'back-office', `numbers-${lang}`);
  });
}

test('a name that is nothing visible, or that turns text around, is refused at its field; one that differs only by invisible characters is said to exist', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  await hub.ok('POST', '/categories', { name: 'Bebidas', color: '#2471a3' }, s);
  for (const [name, code] of [['\u200b', 'required'], ['Leche\u202e', 'bidi_control'], ['Cocina\u2069\u202e', 'bidi_control'], ['Pan\ncito', 'control_character']]) {
    const res = await hub.call('POST', '/categories', { name, color: '#2471a3' }, s);
    expect(res.status, JSON.stringify(name)).toBe(422);
    expect(res.body.error.details.fields).toEqual([{ field: 'name', code }]);
  }
  await openAs(page, hub, r.owner, 'office/menu');
  await page.getByRole('button', { name: 'Nueva categoría' }).click();
  const form = page.getByRole('form', { name: 'Nueva categoría' });
  const field = form.getByLabel('Nombre');
  await field.fill('\u200b\u200b');
  await form.getByRole('button', { name: 'Guardar' }).click();
  await expect(form.getByText('Obligatorio.')).toBeVisible();
  await field.fill('Postres\u202e');
  await form.getByRole('button', { name: 'Guardar' }).click();
  await expect(form.getByText('No puede llevar marcas que cambian la dirección del texto.')).toBeVisible();
  await field.fill('Bebi\u200bdas');
  await expect(form.getByText('Ya hay uno llamado «Bebi\u200bdas». Puedes guardar igual o cambiarle el nombre.')).toBeVisible();
  await screenshot(page, 'back-office', 'category-refused-es');
});

test('Escape closes a new form and cancels an archive question, and the focus goes back to what opened them', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await hub.ok('POST', '/categories', { name: 'Bebidas', color: '#2471a3' }, { session: r.owner.session });
  await openAs(page, hub, r.owner, 'office/menu');
  const opener = page.getByRole('button', { name: 'Nueva categoría' });
  await opener.click();
  await expect(page.getByRole('form', { name: 'Nueva categoría' }).getByLabel('Nombre')).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('form', { name: 'Nueva categoría' })).toHaveCount(0);
  await expect(opener).toBeFocused();

  await page.getByRole('button', { name: 'Editar Bebidas' }).click();
  const form = page.getByRole('form', { name: 'Editar categoría' });
  await form.getByRole('button', { name: 'Archivar' }).click();
  await expect(form.getByRole('button', { name: 'No', exact: true })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(form.getByRole('group', { name: '¿Archivar la categoría Bebidas?' })).toHaveCount(0);
  await expect(form).toBeVisible();
  await expect(form.getByRole('button', { name: 'Archivar' })).toBeFocused();

  // an archive in a row: Escape cancels it; done, the row goes and the focus stays in the list
  await addStaff(hub, r, { name: 'Eva', role: 'waiter', pin: '1357' });
  await addStaff(hub, r, { name: 'Luis', role: 'waiter', pin: '2468' });
  await page.evaluate(() => (location.hash = '#/office/staff'));
  const eva = page.getByRole('row', { name: /Eva/ });
  await eva.getByRole('button', { name: 'Archivar' }).click();
  await expect(eva.getByRole('button', { name: 'No', exact: true })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(eva.getByRole('button', { name: 'Archivar' })).toBeFocused();
  await eva.getByRole('button', { name: 'Archivar' }).click();
  await eva.getByRole('button', { name: /^Sí/ }).click();
  await expect(page.getByRole('row', { name: /Eva/ })).toHaveCount(0);
  await expect(page.locator('table :focus')).toHaveCount(1);
  await expect(page.locator('body')).not.toBeFocused();
});

test('on a machine slow to draw, a form still gives the focus back to what opened it', async ({ page, hub }) => {
  // frames come late, as on a loaded register: the form must not wait for one to know its opener
  await page.addInitScript(() => {
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => (setTimeout(() => raf(cb), 150), 0);
  });
  const r = await seedRestaurant(hub);
  await openAs(page, hub, r.owner, 'office/printers');
  const newPrinter = page.getByRole('button', { name: 'Nueva impresora' });
  await newPrinter.click();
  await expect(page.getByRole('form', { name: 'Nueva impresora' })).toBeVisible();
  // with the focus lost to the page by a click on nothing, Escape still closes it
  await page.getByRole('heading', { name: 'Impresoras', level: 1 }).click();
  await expect(page.locator('body')).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('form', { name: 'Nueva impresora' })).toHaveCount(0);
  await expect(newPrinter).toBeFocused();
});

test('a new product left unsaved waits in the category it was begun in, and the menu and another new product say where', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  await hub.ok('POST', '/categories', { name: 'Bebidas', color: '#2471a3' }, s);
  await hub.ok('POST', '/categories', { name: 'Postres', color: '#2e7d32' }, s);
  await openAs(page, hub, r.owner, 'office/menu');
  await page.getByRole('button', { name: /^Bebidas/ }).click();
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  await page.getByRole('form', { name: 'Nuevo producto' }).getByLabel('Nombre', { exact: true }).fill('Horchata');
  await page.getByRole('button', { name: 'Volver al menú' }).click();

  const waits = page.getByText('El producto nuevo Horchata, sin guardar, espera en Bebidas.');
  await expect(waits).toBeVisible();
  await page.getByRole('button', { name: /^Postres/ }).click();
  await expect(waits).toBeVisible();
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  const form = page.getByRole('form', { name: 'Nuevo producto' });
  await expect(form.getByLabel('Nombre', { exact: true })).toHaveValue('');
  await expect(waits).toBeVisible();
  await screenshot(page, 'back-office', 'product-draft-waits-es');

  // A draft typed back to nothing is no draft.
  await form.getByLabel('Nombre', { exact: true }).fill('x');
  await form.getByLabel('Nombre', { exact: true }).fill('');
  await page.getByRole('button', { name: 'Abrirlo: el producto nuevo de Bebidas' }).click();
  await expect(form.getByLabel('Nombre', { exact: true })).toHaveValue('Horchata');
  await expect(page.getByText('Se recuperó lo que habías escrito sin guardar.')).toBeVisible();
  await expect(page.getByText(/sin guardar, espera en|sin guardar espera en/)).toHaveCount(0);
});
