// Setting a restaurant up through the back office alone, as its owner would:
// what the screen says was saved is what was saved, nothing typed is lost,
// and every refusal says at its field what to change.
import { test, expect, seedRestaurant, screenshot } from '../harness';
import { cutTexts, openAs, png, seedMenu, sell } from './fixtures';

test('a work area is made with the times typed, in one save, and any area but the fallback can be changed', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  await hub.ok('POST', '/stations', { name: 'Barra' }, s);
  await openAs(page, hub, r.owner, 'office/stations');

  await page.getByRole('button', { name: 'Nueva área' }).click();
  const form = page.getByRole('form', { name: 'Nueva área' });
  // The form takes the focus as it opens.
  await expect(form.getByLabel('Nombre')).toBeFocused();
  await form.getByLabel('Nombre').fill('Cocina');
  await form.getByLabel('Aviso en ámbar (minutos)').fill('12');
  await form.getByLabel('Tarde en rojo (minutos)').fill('12');
  await form.getByRole('button', { name: 'Guardar' }).click();
  // Red must come after amber: said at its field, nothing sent.
  await expect(form.getByText('Tiene que ser mayor que el aviso en ámbar.')).toBeVisible();
  expect((await hub.ok('GET', '/stations', undefined, s)).map((x: any) => x.name)).toEqual(['General', 'Barra']);
  await form.getByLabel('Tarde en rojo (minutos)').fill('25');
  // The error belongs to what was typed: it goes when the field changes.
  await expect(form.getByText('Tiene que ser mayor que el aviso en ámbar.')).toHaveCount(0);
  await form.getByRole('button', { name: 'Guardar' }).click();
  await expect(form).toHaveCount(0);
  const row = page.getByRole('row', { name: /Cocina/ });
  await expect(row).toContainText('12 / 25 min');
  let list = await hub.ok('GET', '/stations', undefined, s);
  expect(list.map((x: any) => [x.name, x.isFallback, x.warnMinutes, x.lateMinutes])).toEqual([['General', true, 8, 15], ['Barra', false, 8, 15], ['Cocina', false, 12, 25]]);

  await row.getByRole('button', { name: 'Editar Cocina' }).click();
  const edit = page.getByRole('form', { name: 'Editar Cocina' });
  await edit.getByLabel('Tarde en rojo (minutos)').fill('30');
  await edit.getByRole('button', { name: 'Guardar' }).click();
  await expect(edit).toHaveCount(0);
  await expect(row).toContainText('12 / 30 min');
  list = await hub.ok('GET', '/stations', undefined, s);
  expect(list.find((x: any) => x.name === 'Cocina')).toMatchObject({ lateMinutes: 30, isFallback: false });

  // Any other area is changed the same way.
  await page.getByRole('button', { name: 'Editar Barra' }).click();
  const bar = page.getByRole('form', { name: 'Editar Barra' });
  await bar.getByLabel('Aviso en ámbar (minutos)').fill('5');
  await bar.getByRole('button', { name: 'Guardar' }).click();
  await expect(bar).toHaveCount(0);
  await expect(page.getByRole('row', { name: /Barra/ })).toContainText('5 / 15 min');

  // The fallback says how it moves instead of offering what the hub refuses.
  await page.getByRole('button', { name: 'Editar General' }).click();
  const fallback = page.getByRole('form', { name: 'Editar General' });
  await expect(fallback.getByLabel(/Área de respaldo/)).toBeChecked();
  await expect(fallback.getByLabel(/Área de respaldo/)).toBeDisabled();
  await expect(fallback.getByText('Esta es el área de respaldo. Para cambiarla, marca otra área como respaldo.')).toBeVisible();
  // Escape closes the form.
  await page.keyboard.press('Escape');
  await expect(fallback).toHaveCount(0);
  await expect(page.getByText(/make_another_fallback|must_exceed_warn/)).toHaveCount(0);
  await screenshot(page, 'back-office', 'stations-edited-es');
});

test('the hub’s field codes are told in words, also those without words of their own', async ({ page, hub }) => {
  const r = await seedRestaurant(hub, { locale: 'en' });
  await hub.ok('POST', '/stations', { name: 'Bar' }, { session: r.owner.session });
  await openAs(page, hub, r.owner, 'office/stations');
  await page.route('**/api/v1/stations/*', (route) =>
    route.fulfill({
      status: 422,
      contentType: 'application/json',
      body: JSON.stringify({ error: { code: 'validation_failed', message: 'isFallback: make_another_fallback', details: { fields: [
        { field: 'isFallback', code: 'make_another_fallback' }, { field: 'lateMinutes', code: 'must_exceed_warn' }, { field: 'sort', code: 'some_new_code' },
      ] } } }),
    }),
  );
  await page.getByRole('button', { name: 'Edit Bar' }).click();
  const form = page.getByRole('form', { name: 'Edit Bar' });
  await form.getByLabel('Name').fill('Bar 2');
  await form.getByRole('button', { name: 'Save' }).click();
  await expect(form.getByText('Must be more than the amber time.')).toBeVisible();
  await expect(form.getByText("The fallback can't be unset: mark another area as the fallback.")).toBeVisible();
  await expect(form.getByText('Check this value.')).toBeVisible();
  await expect(form.getByText(/make_another_fallback|must_exceed_warn|some_new_code|isFallback/)).toHaveCount(0);
});

test('a new product starts with the default tax, and a draft left for the menu is still there on return', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const { categoryId } = await seedMenu(hub, r);
  await openAs(page, hub, r.owner, 'office/menu');
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  const form = page.getByRole('form', { name: 'Nuevo producto' });
  await expect(form.getByLabel('Impuesto')).toHaveValue((await hub.ok('GET', '/menu', undefined, { session: r.owner.session })).taxRates[0].id);
  await form.getByLabel('Nombre', { exact: true }).fill('Flan');
  await form.getByLabel('Precio del tamaño 1').fill('35');

  await page.getByRole('button', { name: 'Volver al menú' }).click();
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  await expect(page.getByText('Se recuperó lo que habías escrito sin guardar.')).toBeVisible();
  await expect(form.getByLabel('Nombre', { exact: true })).toHaveValue('Flan');
  await expect(form.getByLabel('Precio del tamaño 1')).toHaveValue('35');
  await form.getByRole('button', { name: 'Crear producto' }).click();
  await expect(page.getByText('Producto guardado.')).toBeVisible();
  const menu = await hub.ok('GET', '/menu', undefined, { session: r.owner.session });
  const flan = menu.products.find((p: any) => p.name === 'Flan');
  expect(flan).toMatchObject({ categoryId, priceCents: 3500, taxRateId: menu.taxRates[0].id });

  // Saved: the next new product starts empty.
  await page.getByRole('button', { name: 'Volver al menú' }).click();
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  await expect(page.getByRole('form', { name: 'Nuevo producto' }).getByLabel('Nombre', { exact: true })).toHaveValue('');
  await expect(page.getByText('Se recuperó lo que habías escrito sin guardar.')).toHaveCount(0);
});

test('checks at the field: names that exist, printer ports, negative numbers, lengths and tax decimals', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  await seedMenu(hub, r);
  const area = await hub.ok('POST', '/areas', { name: 'Terraza' }, s);
  await hub.ok('POST', '/tables', { areaId: area.id, name: 'T1', seats: 4 }, s);
  await openAs(page, hub, r.owner, 'office/menu');

  // A name that exists is said, and the person may go on.
  await page.getByRole('button', { name: 'Nueva categoría' }).click();
  const cat = page.getByRole('form', { name: 'Nueva categoría' });
  await cat.getByLabel('Nombre').fill('comidas');
  await expect(cat.getByText('Ya hay uno llamado «comidas». Puedes guardar igual o cambiarle el nombre.')).toBeVisible();
  await cat.getByRole('button', { name: 'Guardar' }).click();
  await expect(cat).toHaveCount(0);

  // A name past the hub's limit is said with the limit, not cut.
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  const prod = page.getByRole('form', { name: 'Nuevo producto' });
  await prod.getByLabel('Nombre', { exact: true }).fill('x'.repeat(100));
  await prod.getByLabel('Precio del tamaño 1').fill('-5');
  await prod.getByRole('button', { name: 'Crear producto' }).click();
  await expect(prod.getByText('Como mucho 60 caracteres (hay 100).')).toBeVisible();
  await expect(prod.getByLabel('Nombre', { exact: true })).toHaveValue('x'.repeat(100));
  await expect(prod.getByText('No puede ser negativo.')).toBeVisible();
  await prod.getByLabel('Nombre', { exact: true }).fill('Torta');
  await expect(prod.getByText('Ya hay uno llamado «Torta». Puedes guardar igual o cambiarle el nombre.')).toBeVisible();
  await page.getByRole('button', { name: 'Volver al menú' }).click();

  // A tax rate keeps two decimals: a third one is said at the field.
  await page.getByRole('tab', { name: 'Impuestos' }).click();
  await page.getByRole('button', { name: 'Nuevo impuesto' }).click();
  const tax = page.getByRole('form', { name: 'Nuevo impuesto' });
  await tax.getByLabel('Nombre').fill('NYC');
  await tax.getByLabel('Tasa (%)').fill('8,875');
  await tax.getByRole('button', { name: 'Guardar' }).click();
  await expect(tax.getByText('Las tasas se guardan con 2 decimales como mucho (por ejemplo 8,88).')).toBeVisible();

  await page.evaluate(() => (location.hash = '#/office/floor'));
  await page.getByRole('button', { name: 'Nueva mesa' }).click();
  const table = page.getByRole('form', { name: 'Nueva mesa' });
  await table.getByLabel('Nombre').fill('T1');
  await expect(table.getByText('Ya hay uno llamado «T1». Puedes guardar igual o cambiarle el nombre.')).toBeVisible();
  await table.getByLabel('Lugares').fill('-2');
  await table.getByRole('button', { name: 'Guardar' }).click();
  await expect(table.getByText('No puede ser negativo.')).toBeVisible();

  await page.evaluate(() => (location.hash = '#/office/printers'));
  await page.getByRole('button', { name: 'Nueva impresora' }).click();
  const printer = page.getByRole('form', { name: 'Nueva impresora' });
  await printer.getByLabel('Nombre').fill('Cocina');
  await printer.getByLabel('Dirección').fill('127.0.0.1:99999');
  await printer.getByRole('button', { name: 'Guardar' }).click();
  await expect(printer.getByText('El puerto va de 1 a 65535.')).toBeVisible();
  expect(await hub.ok('GET', '/printers', undefined, s)).toEqual([]);

  await page.evaluate(() => (location.hash = '#/office/inventory'));
  await page.getByRole('button', { name: 'Editar Leche' }).click();
  const milk = page.getByRole('form', { name: 'Editar Leche' });
  await milk.getByLabel('Mínimo (ml)').fill('-5');
  await milk.getByRole('button', { name: 'Guardar' }).click();
  await expect(milk.getByText('No puede ser negativo.')).toBeVisible();
});

test('editing an ingredient’s low level sends back no cost recomputed from the screen’s rounding', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const { ingredients } = await seedMenu(hub, r);
  await openAs(page, hub, r.owner, 'office/inventory');
  const sent: any[] = [];
  page.on('request', (q) => q.method() === 'PATCH' && q.url().includes('/ingredients/') && sent.push(q.postDataJSON()));
  await page.getByRole('button', { name: 'Editar Leche' }).click();
  const milk = page.getByRole('form', { name: 'Editar Leche' });
  await expect(milk.getByLabel('Costo por litro')).toHaveValue('0,025');
  await milk.getByLabel('Mínimo (ml)').fill('500');
  await milk.getByRole('button', { name: 'Guardar' }).click();
  await expect(milk).toHaveCount(0);
  expect(sent).toHaveLength(1);
  expect(sent[0]).not.toHaveProperty('costMicrocents');
  const list = await hub.ok('GET', '/ingredients', undefined, { session: r.owner.session });
  expect(list.find((i: any) => i.id === ingredients.milk)).toMatchObject({ costMicrocents: 2_500, lowStockMilli: 500_000 });
});

test('a photo chosen right after the product is created shows', async ({ page, hub }) => {
  test.slow();
  const r = await seedRestaurant(hub);
  await seedMenu(hub, r);
  await openAs(page, hub, r.owner, 'office/menu');
  await page.getByRole('button', { name: 'Nuevo producto' }).click();
  const form = page.getByRole('form', { name: 'Nuevo producto' });
  await form.getByLabel('Nombre', { exact: true }).fill('Pastel');
  await form.getByLabel('Precio del tamaño 1').fill('60');
  // The page's own reads after the create are slow: the photo is chosen meanwhile.
  await page.route('**/api/v1/menu', async (route) => {
    await new Promise((ok) => setTimeout(ok, 1500));
    await route.continue();
  });
  await form.getByRole('button', { name: 'Crear producto' }).click();
  await page.getByRole('region', { name: 'Foto' }).getByLabel('Subir foto').setInputFiles({ name: 'pastel.png', mimeType: 'image/png', buffer: png(400, 300) });
  await expect(page.getByRole('img', { name: 'Foto de Pastel' })).toBeVisible({ timeout: 60_000 });
  await page.waitForTimeout(2000);
  await expect(page.getByRole('img', { name: 'Foto de Pastel' })).toBeVisible();
});

test('a restore’s state names the copies the folder holds', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await hub.ok('POST', '/backups', undefined, { session: r.owner.session });
  // A restored database keeps the record of its own time, older than the copies.
  await page.route('**/api/v1/backups', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, json: { ...body, lastBackupAt: null } });
  });
  await openAs(page, hub, r.owner, 'office/backups');
  const state = page.getByRole('region', { name: 'Estado' });
  await expect(state).toContainText('Última copia:');
  await expect(page.getByText('Aún no hay ninguna copia.')).toHaveCount(0);
});

for (const lang of ['es', 'en'] as const) {
  test(`texts follow the restaurant’s language and fit (${lang})`, async ({ page, hub }) => {
    const r = await seedRestaurant(hub, { locale: lang });
    await hub.ok('PUT', '/settings/backup', { folder: null, schedule: 'daily', time: '23:30', everyHours: 6, keep: 10 }, { session: r.owner.session });
    await page.setViewportSize({ width: 1024, height: 700 });
    await openAs(page, hub, r.owner, 'office/staff');
    await expect(page.getByRole('row', { name: /Ana Torres/ })).toContainText(lang === 'es' ? 'Propietario' : 'Owner');

    await page.evaluate(() => (location.hash = '#/office/backups'));
    await expect(page.getByLabel(lang === 'es' ? 'Hora' : 'Time', { exact: true })).toHaveValue(lang === 'es' ? '23:30' : '11:30 PM');

    // A drop-down is as wide as its longest choice.
    await page.evaluate(() => (location.hash = '#/office/stations'));
    await page.getByRole('button', { name: lang === 'es' ? 'Nueva área' : 'New work area' }).click();
    const select = page.getByLabel(lang === 'es' ? 'Cuando está cerrada' : 'While closed');
    const fits = await select.evaluate((el: HTMLSelectElement) => {
      const c = document.createElement('canvas').getContext('2d')!;
      c.font = getComputedStyle(el).font;
      const widest = Math.max(...[...el.options].map((o) => c.measureText(o.text).width));
      return widest + 40 <= el.clientWidth;
    });
    expect(fits).toBe(true);
    await screenshot(page, 'back-office', `station-form-1024-${lang}`);
  });
}

test('connecting the online plugin opens its page through the shell and shows its address', async ({ page, hub }) => {
  const r = await seedRestaurant(hub, { locale: 'en' });
  const url = 'https://online.example.com/device?code=WXYZ-1234';
  await page.route('**/api/v1/plugins', async (route) => {
    const res = await route.fetch();
    const list = await res.json();
    await route.fulfill({ response: res, json: list.map((p: any) => ({ ...p, pending: { userCode: 'WXYZ-1234', verifyUrl: url, expiresAt: Date.now() + 600_000 } })) });
  });
  const stub = await openAs(page, hub, r.owner, 'office/plugins');
  stub.set('opener:open-url', () => null);
  await expect(page.getByRole('link', { name: url })).toBeVisible();
  await page.getByRole('button', { name: 'Open the approval page' }).click();
  await expect.poll(() => stub.called('opener:open-url').map((c) => c.args.url)).toEqual([url]);
  await screenshot(page, 'back-office', 'plugin-pending-en');
});

test('at 1024 × 700 reports fit the window and a long table keeps its header in view', async ({ page, hub }) => {
  test.slow();
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  const cat = await hub.ok('POST', '/categories', { name: 'Platos' }, s);
  for (let i = 1; i <= 40; i++) {
    await hub.ok('POST', '/products/page', { name: `Plato ${i}`, categoryId: cat.id, sizes: [{}], pricesCents: [1000 + i], lines: [], groups: [] }, s);
  }
  // takings of both methods and a tip, so the methods' table has figures in its columns
  const product = (await hub.ok<any>('GET', '/menu', undefined, s)).products[0].id;
  await sell(hub, r, product, 3);
  const card = await hub.ok('POST', '/orders', { type: 'takeout', lines: [{ productId: product, quantity: 1 }] }, s);
  await hub.ok('POST', `/orders/${card.id}/payments`, { method: 'card', tipCents: 5000 }, s);
  await page.setViewportSize({ width: 1024, height: 700 });
  await openAs(page, hub, r.owner, 'office/reports');
  const methods = page.getByRole('region', { name: 'Formas de pago' });
  await expect(methods.getByRole('row', { name: /Efectivo/ })).toBeVisible();
  await expect(methods.getByRole('row', { name: /Tarjeta/ })).toBeVisible();
  // every header and figure whole: "Reembolsado", never "Ree…"; "Efectivo", never "Efectiv/o"
  expect(await cutTexts(methods)).toEqual([]);
  // a figure's header stands over its figures, at their end
  const ends = await methods.locator('table').evaluate((table) => {
    const right = (el: Element) => Math.round(el.getBoundingClientRect().right);
    const th = table.querySelectorAll('thead th')[2];
    const td = table.querySelectorAll('tbody tr')[0].querySelectorAll('td')[2];
    const text = (el: Element) => { const r = document.createRange(); r.selectNodeContents(el); return Math.round(r.getBoundingClientRect().right); };
    return [text(th) - right(th), text(td) - right(td)];
  });
  expect(ends[0]).toBe(ends[1]);
  await methods.scrollIntoViewIfNeeded();
  await screenshot(page, 'back-office', 'dashboard-methods-1024-es');
  const sideways = () => page.evaluate(() => {
    const body = document.querySelector('.bo-body')!;
    return [document.scrollingElement!.scrollWidth - document.scrollingElement!.clientWidth, body.scrollWidth - body.clientWidth];
  });
  expect(await sideways()).toEqual([0, 0]);
  await screenshot(page, 'back-office', 'dashboard-1024-es');

  await page.getByRole('tab', { name: 'Costo de alimentos' }).click();
  const box = page.getByRole('region', { name: 'Costo de alimentos' }).locator('.table-box');
  await expect(box.getByRole('row')).toHaveCount(41);
  await box.evaluate((el) => el.scrollBy(0, 600));
  await page.locator('.bo-body').evaluate((el) => el.scrollBy(0, 600));
  const header = box.getByRole('columnheader', { name: 'Nombre' });
  await expect(header).toBeInViewport();
  const [h, b] = await Promise.all([header.boundingBox(), box.boundingBox()]);
  expect(h!.y).toBeGreaterThanOrEqual(b!.y - 1);
  expect(await sideways()).toEqual([0, 0]);
  await screenshot(page, 'back-office', 'foodcost-1024-es');
});
