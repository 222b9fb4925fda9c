import { test, expect, openApp, screenshot, seedRestaurant, addStaff, hardNames } from '../harness';

test('five wrong PINs lock the person out and the screen shows how long', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await openApp(page, hub);
  await page.getByRole('button', { name: /Ana Torres/ }).click();
  for (let i = 0; i < 5; i++) {
    for (const d of '9999') await page.keyboard.press(d);
    // The answer came back when the typed digits are cleared.
    await expect(page.getByRole('img', { name: '0 de 4 cifras escritas' })).toBeVisible();
    await expect(page.getByText('PIN incorrecto. Inténtalo de nuevo.')).toBeVisible();
    // The pad stays usable after a wrong PIN.
    await expect(page.getByRole('button', { name: '9', exact: true })).toBeEnabled();
  }
  for (const d of r.owner.pin) await page.getByRole('button', { name: d, exact: true }).click();
  const lockout = page.getByText(/Demasiados PIN incorrectos\. Espera (\d+) s\./);
  await expect(lockout).toBeVisible();
  const seconds = Number(/Espera (\d+) s/.exec((await lockout.textContent()) ?? '')![1]);
  expect(seconds).toBeGreaterThan(50);
  expect(seconds).toBeLessThanOrEqual(60);
  await expect(page.getByRole('button', { name: '1', exact: true })).toBeDisabled();
  await screenshot(page, 'getting-in', 'lock-lockout-es');
});

test('the lock screen lists who may sign in, with an OK key for a PIN of unknown length', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await hub.ok('POST', '/staff', { name: 'Beto Ruiz', role: 'cashier', pin: '55555', stationId: null }, { session: r.owner.session });
  // A PIN set before lengths were recorded: the directory answers null for it.
  await page.route(`${hub.url}/staff/directory`, async (route) => {
    const res = await route.fetch();
    const list = (await res.json()).map((p: any) => (p.name === 'Beto Ruiz' ? { ...p, pinLength: null } : p));
    await route.fulfill({ response: res, json: list });
  });
  await openApp(page, hub);
  const tiles = page.getByRole('listitem');
  await expect(tiles).toHaveCount(2);
  await expect(tiles.nth(0)).toContainText('Ana Torres');
  await expect(tiles.nth(0)).toContainText('Propietario');
  await expect(tiles.nth(1)).toContainText('Cajero');
  await page.getByRole('button', { name: /Beto Ruiz/ }).click();
  await expect(page.getByRole('img', { name: '0 de 6 cifras escritas' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'OK' })).toBeDisabled();
  for (const d of '55555') await page.keyboard.press(d);
  await page.getByRole('button', { name: 'OK' }).click();
  await expect(page.getByRole('button', { name: 'Bloquear la pantalla (Beto Ruiz)' })).toBeVisible();
});

test('someone added at the hub appears on an open lock screen', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await openApp(page, hub);
  await expect(page.getByRole('listitem')).toHaveCount(1);
  await addStaff(hub, r, { name: 'Carla Díaz', role: 'waiter', pin: '2468' });
  await expect(page.getByRole('button', { name: /Carla Díaz/ })).toBeVisible();
});

for (const lang of ['es', 'en'] as const) {
  test(`the lock screen follows the restaurant's language (${lang})`, async ({ page, hub }) => {
    await seedRestaurant(hub, { locale: lang, name: 'Casa Luna' });
    await openApp(page, hub);
    await expect(page.getByText(lang === 'es' ? '¿Quién eres?' : 'Who are you?')).toBeVisible();
    await screenshot(page, 'getting-in', `lock-${lang}`);
    await page.getByRole('button', { name: /Ana Torres/ }).click();
    await expect(page.getByRole('group', { name: lang === 'es' ? 'Teclado del PIN' : 'PIN pad' })).toBeVisible();
    await screenshot(page, 'getting-in', `lock-pin-${lang}`);
  });
}

test('a window that reloads keeps its session while the hub still knows it', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await openApp(page, hub, { session: r.owner });
  await expect(page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' })).toBeVisible();
  // Signed out elsewhere (or expired): the next load drops it and shows the lock screen.
  await hub.ok('DELETE', '/sessions/current', undefined, { session: r.owner.session });
  await page.reload();
  await expect(page.getByText('¿Quién eres?')).toBeVisible();
});

test('the screen locks itself after the quiet time of this device', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await page.clock.install();
  await openApp(page, hub, { session: r.owner });
  const lock = page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' });
  await expect(lock).toBeVisible();
  // A jump of the page's clock past the answer wait would count a load still
  // on its way as unanswered: jump only once the first loads are in.
  await page.waitForLoadState('networkidle');
  await page.clock.fastForward('02:50');
  await expect(lock).toBeVisible();
  await page.clock.fastForward('00:15');
  await expect(page.getByText('¿Quién eres?')).toBeVisible();
  // The session is gone at the hub too (the lock shows while the sign-out is on its way).
  await expect
    .poll(async () => (await hub.call('GET', '/sessions/current', undefined, { session: r.owner.session })).status)
    .toBe(401);

  // Never: a person who chose it stays signed in.
  const again = await hub.ok('POST', '/sessions', { staffId: r.owner.id, pin: r.owner.pin });
  await page.evaluate((t) => sessionStorage.setItem('tavlo.session', JSON.stringify({ token: t.token, expiresAt: t.expiresAt, staff: t.staff, permissions: t.permissions })), again);
  await page.reload();
  await page.getByRole('button', { name: 'Este dispositivo' }).click();
  await page.getByLabel('Bloqueo automático').selectOption('0');
  await screenshot(page, 'getting-in', 'device-dialog-es', { audit: ['header.topbar', '[role=dialog]'] });
  await page.getByRole('button', { name: 'Cerrar' }).click();
  await page.clock.fastForward('30:00');
  await expect(page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' })).toBeVisible();
});

test('names of every shape stay on their tile: one line, isolated, whole on hover', async ({ page, hub }) => {
  const place = hardNames('restaurant');
  const r = await seedRestaurant(hub, { name: place.rtl });
  const n = hardNames('staff');
  const people = [n.long, n.rtl, n.lines, n.hidden];
  for (const [i, name] of people.entries()) {
    await hub.ok('POST', '/staff', { name, role: i % 2 ? 'kitchen' : 'waiter', pin: '2468', stationId: null }, { session: r.owner.session });
  }
  await page.setViewportSize({ width: 1024, height: 700 });
  await openApp(page, hub);
  await expect(page.getByRole('listitem')).toHaveCount(5);
  const tiles = page.locator('.tiles .tile');
  for (let i = 0; i < 5; i++) {
    const tile = tiles.nth(i);
    const fits = await tile.evaluate((el) => {
      const name = el.querySelector('bdi') as HTMLElement;
      const t = el.getBoundingClientRect();
      const b = name.getBoundingClientRect();
      return {
        inside: b.left >= t.left - 0.5 && b.right <= t.right + 0.5,
        oneLine: b.height < parseFloat(getComputedStyle(name).lineHeight) * 1.5,
        isolated: getComputedStyle(name).unicodeBidi === 'isolate' && name.getAttribute('dir') === 'auto',
        title: name.title,
      };
    });
    expect(fits.inside, `tile ${i} holds its name`).toBe(true);
    expect(fits.oneLine, `tile ${i} on one line`).toBe(true);
    expect(fits.isolated).toBe(true);
  }
  // the whole of a cut name is its title; a line break is a space there
  await expect(page.locator('.tile bdi[title]').filter({ hasText: 'Línea' })).toHaveAttribute('title', n.lines.replace('\u2028', ' '));
  // the role line after a right-to-left override still reads as itself
  const rtl = page.getByRole('listitem').filter({ hasText: 'مطعم' });
  await expect(rtl.locator('.tile-sub')).toHaveText('Cocina');
  await screenshot(page, 'getting-in', 'lock-hard-names-es');
  await rtl.getByRole('button').click();
  await expect(page.getByRole('heading', { level: 2 })).toBeVisible();
  await screenshot(page, 'getting-in', 'lock-hard-names-pin-es');
});

test('the device dialog keeps focus inside, closes on Escape and gives focus back', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await openApp(page, hub, { session: r.owner, hash: 'office' });
  const gear = page.getByRole('button', { name: 'Este dispositivo' });
  await gear.click();
  const dialog = page.getByRole('dialog', { name: 'Este dispositivo' });
  await expect(dialog).toBeVisible();
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
    await page.keyboard.press('Tab');
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
  }
  await page.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
  await expect(gear).toBeFocused();
});
