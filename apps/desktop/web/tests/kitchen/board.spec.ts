// The board as cooks use it: tickets arrive by themselves, lines and whole
// tickets move through their statuses on every board watching, additions
// and voids are told apart, and old tickets change colour.
import type { Page } from '@playwright/test';
import { expect, freshSession, hardNames, openApp, screenshot, test } from '../harness';
import { addToOrder, iso, seedKitchen, sendOrder } from './fixture';

const ticket = (page: Page, number: number) => page.getByRole('article', { name: new RegExp(`^Comanda ${number}\\b`) });

test('an order sent from the register is on the board within a second, with everything the cook needs', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  await openApp(page, hub, { session: k.cook, hash: 'kitchen' });
  await expect(page.getByRole('heading', { name: 'Cocina' })).toBeVisible();
  await expect(page.getByText('No hay comandas pendientes.')).toBeVisible();

  // Sent the moment the board has loaded: nothing may fall between its load and the feed.
  await sendOrder(hub, k, {
    tableId: k.table, covers: 3, notes: 'Cumpleaños, sin prisa',
    lines: [
      { productId: k.burger.id, quantity: 2, options: [{ lineId: k.burger.points['Al punto'] }], ingredients: [{ ingredientId: k.burger.onion, change: 'remove' }], notes: 'Pan sin semillas' },
      { productId: k.beer, quantity: 1 },
    ],
  });
  const t = ticket(page, 1);
  await expect(t).toBeVisible({ timeout: 1_000 });
  await expect(t).toContainText('Mesa 5');
  await expect(t).toContainText('3 pers.');
  await expect(t).toContainText('Nota de la orden: Cumpleaños, sin prisa');
  const burger = t.getByRole('listitem').filter({ hasText: 'Hamburguesa' });
  await expect(burger).toContainText('2×');
  await expect(burger).toContainText('Al punto');
  await expect(burger).toContainText('sin Cebolla');
  await expect(burger).toContainText('Pan sin semillas');
  // The beer goes to the bar: the cook's own board shows only the kitchen's line.
  await expect(t).not.toContainText('Caña');
  await expect(page.getByText('1 pendiente', { exact: true })).toBeVisible();
  await expect(page.getByRole('status')).toHaveText('Conectado');
  await screenshot(page, 'kitchen', 'board-es');

  // The board of every area shows the bar's ticket too, as a ticket of its own.
  await page.getByRole('combobox', { name: 'Área de trabajo' }).selectOption({ label: 'Todas las áreas' });
  await expect(page.getByRole('article')).toHaveCount(2);
  await expect(page.getByText('2 pendientes', { exact: true })).toBeVisible();
  await expect(page.getByRole('article').filter({ hasText: 'Barra' })).toContainText('Caña');
});

test('a line started and a ticket bumped on one board change on another board watching, and the recall puts it back', async ({ page, browser, hub }) => {
  const k = await seedKitchen(hub);
  await openApp(page, hub, { session: await freshSession(hub, k.cook), hash: 'kitchen' });
  const other = await browser.newPage();
  await openApp(other, hub, { session: await freshSession(hub, k.r.owner), hash: 'kitchen' });
  await other.getByRole('combobox', { name: 'Área de trabajo' }).selectOption({ label: iso('Cocina') });
  await sendOrder(hub, k, { tableId: k.table, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Poco hecha'] }] }, { productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Al punto'] }], notes: 'sin pepinillos' }] });
  await expect(ticket(page, 1)).toBeVisible();
  await expect(ticket(other, 1)).toBeVisible();

  // One line started here shows as being prepared there.
  await ticket(page, 1).getByRole('button', { name: `Empezar ${iso('Hamburguesa')}` }).first().click();
  await expect(ticket(other, 1).getByRole('button', { name: `Listo: ${iso('Hamburguesa')}` })).toHaveCount(1);
  await expect(ticket(other, 1).getByRole('button', { name: `Empezar ${iso('Hamburguesa')}` })).toHaveCount(1);
  await screenshot(other, 'kitchen', 'preparing-es');

  // The whole ticket bumped here leaves the other board and waits in its recall list.
  await ticket(page, 1).getByRole('button', { name: 'Todo listo, comanda 1' }).click();
  await expect(ticket(other, 1)).toHaveCount(0);
  await expect(other.getByText('No hay comandas pendientes.')).toBeVisible();
  await other.getByRole('button', { name: 'Recientes (1)' }).click();
  const recall = other.getByRole('complementary', { name: 'Terminadas en los últimos 30 minutos' });
  await expect(recall).toContainText('#1');
  // What the ticket held, so the cook knows what is being brought back.
  const held = recall.getByRole('list', { name: 'Contenido de la comanda 1' }).getByRole('listitem');
  // and the note the ticket showed
  await expect(held).toHaveText([/^1×\s*Hamburguesa · Poco hecha$/, /^1×\s*Hamburguesa · Al punto\s*sin pepinillos$/]);
  await screenshot(other, 'kitchen', 'recall-es');

  // Reopened from the other board, it is back on the first one.
  await recall.getByRole('button', { name: 'Volver a abrir la comanda 1' }).click();
  await expect(ticket(page, 1).getByRole('button', { name: `Listo: ${iso('Hamburguesa')}` })).toHaveCount(2);
  await expect(page.getByRole('button', { name: 'Recientes (0)' })).toBeVisible();
  await other.close();
});

test('lines added to a sent order come as an addition, and a voided line is struck through until acknowledged', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  await openApp(page, hub, { session: k.cook, hash: 'kitchen' });
  const order = await sendOrder(hub, k, { tableId: k.table, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Al punto'] }] }] });
  await expect(ticket(page, 1)).toBeVisible();
  await expect(ticket(page, 1)).not.toContainText('AÑADIDO');

  const now = await addToOrder(hub, k, order, [{ productId: k.burger.id, quantity: 2, options: [{ lineId: k.burger.points['Poco hecha'] }] }]);
  await expect(ticket(page, 1)).toHaveCount(2);
  const added = ticket(page, 1).filter({ hasText: 'AÑADIDO' });
  await expect(added).toHaveCount(1);
  await expect(added).toContainText('Poco hecha');

  // The first burger is voided at the register after it was sent.
  const first = now.items.find((i: any) => i.quantity === 1);
  await hub.ok('POST', `/orders/${order.id}/items/${first.id}/void`, { reason: 'El cliente cambió de idea', wasMade: false }, { session: k.r.owner.session });
  const voided = ticket(page, 1).first().getByRole('listitem');
  await expect(voided).toContainText('ANULADO');
  await expect(voided.getByText(/^1×/).locator('..')).toHaveCSS('text-decoration-line', 'line-through');
  await screenshot(page, 'kitchen', 'added-voided-es');

  // Acknowledging the void finishes that ticket; the addition stays.
  await voided.getByRole('button', { name: `Enterado: se anuló ${iso('Hamburguesa')}` }).click();
  await expect(ticket(page, 1)).toHaveCount(1);
  await expect(ticket(page, 1)).toContainText('AÑADIDO');
});

test('a ticket whose only line was voided asks only for the acknowledgement, and never turns late', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  await page.clock.install();
  await page.addInitScript(() => localStorage.setItem('tavlo.autoLockMinutes', '0'));
  await openApp(page, hub, { session: k.cook, hash: 'kitchen' });
  const order = await sendOrder(hub, k, { tableId: k.table, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Al punto'] }] }] });
  const card = ticket(page, 1);
  await expect(card).toBeVisible();
  const sent = await hub.ok('GET', `/orders/${order.id}`, undefined, { session: k.r.owner.session });
  await hub.ok('POST', `/orders/${order.id}/items/${sent.items[0].id}/void`, { reason: 'Mesa equivocada', wasMade: false }, { session: k.r.owner.session });
  await expect(card).toContainText('ANULADO');
  await expect(card.getByRole('button')).toHaveText(['Enterado']);

  // Nothing is left to cook on it: its age is not a delay.
  await page.clock.fastForward('20:00');
  await expect(card.getByText('20 min', { exact: true })).toBeVisible();
  await expect(card).toHaveAttribute('aria-label', 'Comanda 1');
  await expect(card).not.toContainText('Retrasada');
  await screenshot(page, 'kitchen', 'voided-only-es');
  await card.getByRole('button', { name: `Enterado: se anuló ${iso('Hamburguesa')}` }).click();
  await expect(page.getByText('No hay comandas pendientes.')).toBeVisible();
});

test('tickets turn amber and then red after their work area\'s minutes', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  await page.clock.install();
  // The register would lock itself after 3 quiet minutes; this one is set to never.
  await page.addInitScript(() => localStorage.setItem('tavlo.autoLockMinutes', '0'));
  await openApp(page, hub, { session: k.r.owner, hash: 'kitchen' });
  await page.getByRole('combobox', { name: 'Área de trabajo' }).selectOption({ label: 'Todas las áreas' });
  await sendOrder(hub, k, { tableId: k.table, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Al punto'] }] }, { productId: k.beer, quantity: 1 }] });
  const kitchen = ticket(page, 1).filter({ hasText: 'Hamburguesa' });
  const bar = ticket(page, 1).filter({ hasText: 'Caña' });
  await expect(kitchen).toBeVisible();
  const colour = (name: string) => page.evaluate((n) => {
    const probe = document.createElement('div');
    probe.style.color = `var(${n})`;
    document.querySelector('.kb')!.appendChild(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, name);
  const [plain, amber, red] = [await colour('--line'), await colour('--warn'), await colour('--danger')];
  const border = (card: typeof kitchen) => card.evaluate((el) => getComputedStyle(el).borderTopColor);

  // Cocina keeps the defaults (8 and 15 minutes); Barra warns after 1 and is late after 2.
  // Each state is told by a word on the ticket, the same word its name gives screen readers.
  const steps = [
    { after: '00:00', minutes: '0 min', kitchen: [plain, ''], bar: [plain, ''] },
    { after: '01:05', minutes: '1 min', kitchen: [plain, ''], bar: [amber, 'Casi tarde'] },
    { after: '01:00', minutes: '2 min', kitchen: [plain, ''], bar: [red, 'Retrasada'] },
    { after: '06:00', minutes: '8 min', kitchen: [amber, 'Casi tarde'], bar: [red, 'Retrasada'] },
    { after: '07:00', minutes: '15 min', kitchen: [red, 'Retrasada'], bar: [red, 'Retrasada'] },
  ];
  const state = async (card: typeof kitchen) => {
    const word = card.locator('.kt-state');
    const shown = (await word.count()) ? (await word.textContent())!.replace(/^!+/, '') : '';
    const name = (await card.getAttribute('aria-label'))!;
    expect(name, 'the name says what the ticket shows').toBe(shown ? `Comanda 1, ${shown}` : 'Comanda 1');
    return [await border(card), shown];
  };
  for (const s of steps) {
    await page.clock.fastForward(s.after);
    await expect(kitchen.getByText(s.minutes, { exact: true })).toBeVisible();
    expect([await state(kitchen), await state(bar)], `after ${s.minutes}`).toEqual([s.kitchen, s.bar]);
  }
  await expect(kitchen.getByText('Retrasada')).toBeVisible();
  await screenshot(page, 'kitchen', 'late-es');
});

test('while the live feed is down the board still asks for new tickets, and says the feed is down', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  await page.routeWebSocket(/\/ws$/, (ws) => ws.close());
  await openApp(page, hub, { session: k.cook, hash: 'kitchen' });
  await expect(page.getByText('No hay comandas pendientes.')).toBeVisible();
  await expect(page.getByRole('status')).toHaveText('Sin conexión en vivo. Reintentando…');
  await sendOrder(hub, k, { tableId: k.table, lines: [{ productId: k.burger.id, quantity: 1, options: [{ lineId: k.burger.points['Al punto'] }] }] });
  await expect(ticket(page, 1)).toBeVisible();
});

test('names as long as the hub takes, right-to-left or broken over lines, stay inside their ticket and turn nothing around them', async ({ page, hub }) => {
  const k = await seedKitchen(hub);
  const as = { session: k.r.owner.session };
  const dish = hardNames('product', 'Pl');
  const table = hardNames('table', 'T');
  const customer = hardNames('customer', 'Cl');
  const area = hardNames('workArea', 'Ar');
  await hub.ok('PATCH', `/stations/${k.cocina}`, { name: area.rtl }, as);
  const food = (await hub.ok('GET', '/menu', undefined, as)).categories.find((c: any) => c.name === 'Platos').id;
  const made = async (name: string) =>
    (await hub.ok('POST', '/products/page', { name, categoryId: food, pricesCents: [900], sizes: [{ name: 'Normal' }], groups: [], lines: [] }, as)).product.id;
  const rtl = await made(dish.rtl);
  const long = await made(dish.long);
  const broken = await made(dish.lines);
  const areaId = (await hub.ok('GET', '/floor', undefined, as)).areas[0].id;
  const longTable = (await hub.ok('POST', '/tables', { areaId, name: table.long, seats: 2, sort: 2 }, as)).id;
  await sendOrder(hub, k, { tableId: longTable, notes: hardNames('notes', 'No').rtl, lines: [{ productId: rtl, quantity: 1, notes: hardNames('notes', 'Li').lines }, { productId: long, quantity: 2 }] });
  await sendOrder(hub, k, { customer: { name: customer.lines }, lines: [{ productId: broken, quantity: 1 }] });
  await openApp(page, hub, { session: k.cook, hash: 'kitchen' });
  const cards = page.getByRole('article');
  await expect(cards).toHaveCount(2);

  for (const card of await cards.all()) {
    // Nothing runs out of its ticket, and the ticket's own words keep their place.
    expect(await card.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    const box = (await card.boundingBox())!;
    for (const b of await card.getByRole('button').all()) {
      const bb = (await b.boundingBox())!;
      expect(bb.x + bb.width).toBeLessThanOrEqual(box.x + box.width + 0.5);
    }
    await expect(card.locator('.kt-number')).toHaveText(/^#\d+$/);
  }
  // Each name is a run of its own; a one-line place stays one line.
  await expect(cards.first().locator('bdi', { hasText: 'مطعم' }).first()).toBeVisible();
  const where = cards.last().locator('.kt-where');
  expect(await where.evaluate((el) => el.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(el).lineHeight))).toBe(true);
  await screenshot(page, 'kitchen', 'hard-names-es');
  await page.getByRole('button', { name: /^Todo listo, comanda 1$/ }).click();
  await page.getByRole('button', { name: /^Recientes/ }).click();
  await expect(page.getByRole('complementary').getByRole('listitem')).toHaveCount(2);
  expect(await page.getByRole('complementary').evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
  await screenshot(page, 'kitchen', 'hard-names-recall-es');
});
