// Names and figures shown whole at the window sizes staff use: the person in
// the top bar, a long product's price, a printer's tags, a drop-down's choices.
import { test, expect, seedRestaurant, addStaff, screenshot } from '../harness';
import { cutTexts, openAs } from './fixtures';

const SIZES = [[1024, 700], [1280, 800], [1920, 1080]] as const;

for (const [width, height] of SIZES) {
  test(`at ${width} × ${height} names, prices, tags and choices show whole`, async ({ page, hub }) => {
    await page.setViewportSize({ width, height });
    const r = await seedRestaurant(hub);
    const s = { session: r.owner.session };
    const m = await addStaff(hub, r, { name: 'María Fernanda López', role: 'manager', pin: '2468' });
    const cat = await hub.ok('POST', '/categories', { name: 'Platos' }, s);
    const long = 'Hamburguesa doble con queso y tocino ahumad'.slice(0, 42);
    await hub.ok('POST', '/products/page', { name: long, categoryId: cat.id, sizes: [{}], pricesCents: [14_95], lines: [], groups: [] }, s);
    await hub.ok('POST', '/products/page', { name: `${long.slice(0, 36)} sizes`, categoryId: cat.id, sizes: [{ name: 'Chico' }, { name: 'Grande' }], pricesCents: [9_50, 1_234_50], lines: [], groups: [] }, s);
    await hub.ok('POST', '/printers', { name: 'Caja', kind: 'network', address: '127.0.0.1:9100', isReceipt: true, opensDrawer: true, paperMm: 80 }, s);
    await openAs(page, hub, m, 'office/menu');

    // the person signed in, whole: the bar has room for it
    const person = page.locator('header.topbar .topbar-person');
    await expect(person).toContainText('María Fernanda López');
    expect(await cutTexts(person)).toEqual([]);

    const products = page.getByRole('region', { name: 'Productos' });
    await expect(products.getByRole('row', { name: new RegExp(long) })).toBeVisible();
    // a price is one piece: "$14.95", never "$1 / 4.9 / 5"
    for (const price of await products.locator('td .cell-nowrap, td .bo-link').all()) expect(await cutTexts(price)).toEqual([]);
    // and the actions inside the box
    const box = (await products.boundingBox())!;
    for (const action of await products.getByRole('button', { name: /^Duplicar/ }).all()) {
      const b = (await action.boundingBox())!;
      expect(b.x + b.width, 'action inside the products box').toBeLessThanOrEqual(box.x + box.width);
      expect(await cutTexts(action)).toEqual([]);
    }
    await screenshot(page, 'back-office', `whole-menu-${width}-es`);

    await page.evaluate(() => (location.hash = '#/office/printers'));
    const printers = page.getByRole('table').first();
    await expect(printers.getByRole('row', { name: /Caja/ })).toBeVisible();
    // headers and tags whole: "Tickets", never "Ticke/ts"
    expect(await cutTexts(printers)).toEqual([]);
    await screenshot(page, 'back-office', `whole-printers-${width}-es`);

    // every choice of a drop-down fits it
    await page.evaluate(() => (location.hash = '#/office/stations'));
    await page.getByRole('button', { name: 'Nueva área' }).click();
    for (const select of await page.getByRole('form', { name: 'Nueva área' }).locator('select').all()) {
      const fits = await select.evaluate((el: HTMLSelectElement) => {
        const c = document.createElement('canvas').getContext('2d')!;
        c.font = getComputedStyle(el).font;
        return Math.max(...[...el.options].map((o) => c.measureText(o.text).width)) + 40 <= el.clientWidth;
      });
      expect(fits, await select.getAttribute('aria-label') ?? 'select').toBe(true);
    }
  });
}

test('at 1024 × 700 an owner sees every action of a printer whole, inside the list', async ({ page, hub }) => {
  await page.setViewportSize({ width: 1024, height: 700 });
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  await hub.ok('POST', '/printers', { name: 'Caja', kind: 'network', address: '192.168.100.200:9100', isReceipt: true, opensDrawer: true, paperMm: 80 }, s);
  await hub.ok('POST', '/printers', { name: 'Barra de la terraza', kind: 'bluetooth', address: 'AA:BB:CC:DD:EE:FF', paperMm: 58 }, s);
  await openAs(page, hub, r.owner, 'office/printers');
  const list = page.getByRole('table', { name: 'Impresoras' });
  await expect(list.getByRole('row')).toHaveCount(3);
  const box = (await list.boundingBox())!;
  const region = (await page.locator('main').boundingBox())!;
  expect(box.x + box.width, 'the list inside the page').toBeLessThanOrEqual(region.x + region.width + 1);
  for (const name of [/^Imprimir prueba/, /^Editar/, /^Archivar/]) {
    const buttons = await list.getByRole('button', { name }).all();
    expect(buttons).toHaveLength(2);
    for (const b of buttons) {
      const at = (await b.boundingBox())!;
      expect(at.x + at.width, `${name} inside the list`).toBeLessThanOrEqual(box.x + box.width);
      expect(await cutTexts(b)).toEqual([]);
    }
  }
  expect(await cutTexts(list)).toEqual([]);
  await screenshot(page, 'back-office', 'printers-owner-1024-es');
});
