import { test, expect, seedRestaurant, addStaff, screenshot } from '../harness';
import { seedMenu, sell, openAs } from './fixtures';
import type { Locator } from '@playwright/test';

test('a backup taken now is listed, and its restore is staged for the restart', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const stub = await openAs(page, hub, r.owner, 'office/backups');
  stub.set('restart_app', () => null);
  // A hub started after the day's backup time (23:30 in UTC until set up)
  // takes that day's backup at once: the empty state shows only without one.
  const before = await hub.ok('GET', '/backups', undefined, { session: r.owner.session });
  if (before.files.length === 0) await expect(page.getByText('Aún no hay ninguna copia.')).toBeVisible();
  await page.getByRole('button', { name: 'Hacer una copia ahora' }).click();
  const note = page.getByText(/^Copia hecha: tavlo-.*\.db$/);
  await expect(note).toBeVisible();
  const name = (await note.textContent())!.replace('Copia hecha: ', '');
  const row = page.getByRole('row', { name: new RegExp(name.replace(/\./g, '\\.')) });
  await expect(row).toBeVisible();
  await screenshot(page, 'back-office', 'backups-es');

  // The schedule keeps what was typed when the hub refuses it.
  await page.getByLabel('Copias automáticas').selectOption('hourly');
  await page.getByLabel('Cada cuántas horas').fill('0');
  await page.getByRole('form', { name: 'Programación' }).getByRole('button', { name: 'Guardar' }).click();
  await expect(page.getByRole('form', { name: 'Programación' }).getByRole('alert').first()).toBeVisible();
  await expect(page.getByLabel('Cada cuántas horas')).toHaveValue('0');

  await row.getByRole('button', { name: 'Restaurar' }).click();
  await row.getByRole('button', { name: 'Sí, restaurar' }).click();
  await expect(page.getByText(/Restauración preparada \(La Esquina\)/)).toBeVisible();
  await expect.poll(() => stub.called('restart_app').length).toBe(1);
  // The hub itself stops at once to start again on the restored data: its
  // old endpoint goes away.
  await expect
    .poll(async () => {
      try {
        await hub.ok('GET', '/backups', undefined, { session: r.owner.session });
        return 'serving the old data';
      } catch {
        return 'restarted';
      }
    })
    .toBe('restarted');
});

test('a cashier is refused the back office in words, and a manager sees only the sections of a manager', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const c = await addStaff(hub, r, { name: 'Carlos', role: 'cashier', pin: '5678' });
  await openAs(page, hub, c, 'office/reports');
  await expect(page.getByRole('heading', { name: 'No disponible para tu rol' })).toBeVisible();
  await expect(page.getByText(/^Tu rol \(Cajero\) no puede abrir la gestión: es para propietarios y gerentes/)).toBeVisible();
  await expect(page.getByRole('button', { name: 'Gestión' })).toHaveCount(0);
  await screenshot(page, 'back-office', 'refused-es');
  await page.evaluate(() => (location.hash = '#/office'));
  await expect(page.getByText(/Tu rol \(Cajero\) no puede abrir la gestión/)).toBeVisible();

  const m = await addStaff(hub, r, { name: 'Marta', role: 'manager', pin: '4321' });
  const other = await page.context().newPage();
  await openAs(other, hub, m, 'office/backups');
  await expect(other.getByText(/Tu rol \(Gerente\) no puede abrir «Copias de seguridad»/)).toBeVisible();
  // A section is a route under the back office's tab: the tab shows where the person is.
  await expect(other.getByRole('navigation', { name: 'Pantallas' }).getByRole('button', { name: 'Gestión' })).toHaveAttribute('aria-current', 'page');
  const nav = other.getByRole('navigation', { name: 'Gestión' });
  await expect(nav.getByRole('button', { name: 'Menú' })).toBeVisible();
  await expect(nav.getByRole('button', { name: 'Complementos' })).toHaveCount(0);
});

const SECTIONS: Record<'es' | 'en', [string, string][]> = {
  es: [['menu', 'Menú'], ['stations', 'Áreas de trabajo'], ['floor', 'Salón'], ['staff', 'Personal'], ['inventory', 'Inventario'], ['activity', 'Actividad'], ['plugins', 'Complementos']],
  en: [['menu', 'Menu'], ['stations', 'Work areas'], ['floor', 'Floor'], ['staff', 'Staff'], ['inventory', 'Inventory'], ['activity', 'Activity'], ['plugins', 'Plugins'],
    ['reports', 'Reports'], ['devices', 'Devices'], ['printers', 'Printers'], ['backups', 'Backups']],
};

for (const lang of ['es', 'en'] as const) {
  test(`every section opens for the owner (${lang})`, async ({ page, hub }) => {
    const r = await seedRestaurant(hub, { locale: lang });
    const { productId } = await seedMenu(hub, r);
    await sell(hub, r, productId, 1);
    const area = await hub.ok('POST', '/areas', { name: lang === 'es' ? 'Terraza' : 'Patio' }, { session: r.owner.session });
    await hub.ok('POST', '/tables', { areaId: area.id, name: '1', seats: 4 }, { session: r.owner.session });
    await hub.ok('POST', '/stations', { name: lang === 'es' ? 'Cocina' : 'Kitchen' }, { session: r.owner.session });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await openAs(page, hub, r.owner, 'office');
    for (const [id, title] of SECTIONS[lang]) {
      await page.getByRole('navigation', { name: lang === 'es' ? 'Gestión' : 'Back office' }).getByRole('button', { name: title, exact: true }).click();
      await expect(page.getByRole('heading', { level: 1, name: title })).toBeVisible();
      await expect(page.getByRole('alert')).toHaveCount(0);
      // The section as staff see it once it has loaded.
      await expect(page.getByText(lang === 'es' ? 'Cargando…' : 'Loading…')).toHaveCount(0);
      await screenshot(page, 'back-office', `${id}-${lang}`);
    }
    expect(errors).toEqual([]);
  });
}

test('a refusal says the limit it holds to, and nothing reaches the hub', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const s = { session: r.owner.session };
  const before = (await hub.ok('GET', '/backups', undefined, s)).settings;
  await openAs(page, hub, r.owner, 'office/backups');
  const form = page.getByRole('form', { name: 'Programación' });
  // settings that stand on their page were not opened: they leave the focus alone
  const holdsFocus = (f: Locator) => f.evaluate((el) => el.contains(document.activeElement));
  await expect(form).toBeVisible();
  expect(await holdsFocus(form)).toBe(false);
  await form.getByLabel('Copias automáticas').selectOption('hourly');
  for (const [label, typed, says] of [
    ['Cuántas guardar', '0', 'Escribe un número entero de 1 a 365.'],
    ['Cuántas guardar', '1000', 'Escribe un número entero de 1 a 365.'],
    ['Cada cuántas horas', '25', 'Escribe un número entero de 1 a 24.'],
  ]) {
    await form.getByLabel(label).fill(typed);
    await form.getByRole('button', { name: 'Guardar' }).click();
    await expect(form.getByText(says)).toBeVisible();
    await form.getByLabel(label).fill(label === 'Cuántas guardar' ? '10' : '6');
  }
  expect((await hub.ok('GET', '/backups', undefined, s)).settings).toEqual(before);

  await page.evaluate(() => (location.hash = '#/office/printers'));
  const receipt = page.getByRole('form', { name: 'Ticket' });
  await expect(receipt).toBeVisible();
  expect(await holdsFocus(receipt)).toBe(false);
  await receipt.getByLabel('Encabezado').fill('x'.repeat(611));
  await receipt.getByRole('button', { name: 'Guardar' }).click();
  await expect(receipt.getByText('Como mucho 400 caracteres (hay 611).')).toBeVisible();
  await screenshot(page, 'back-office', 'receipt-limit-es');
});
