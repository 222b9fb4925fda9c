// Faults of the hub's own machine as the back office says them: a full disk,
// a backup folder that had to be made again, a damaged database, a clock jump.
import type { Page, Route } from '@playwright/test';
import { test, expect, seedRestaurant, screenshot, type Hub } from '../harness';
import { openAs } from './fixtures';

/** Answers `method path` of the hub with this error, once the page asks. */
async function failWith(page: Page, hub: Hub, method: string, path: string, status: number, error: Record<string, unknown>) {
  await page.route(`${hub.url}${path}`, (route: Route) =>
    route.request().method() === method ? route.fulfill({ status, json: { error } }) : route.continue(),
  );
}

const HUB_ERRORS: { lang: 'es' | 'en'; details: { cause?: string }; says: string; not: string }[] = [
  { lang: 'es', details: { cause: 'disk_full' }, says: 'El punto de venta principal no puede guardar: su disco está lleno.', not: 'Algo salió mal' },
  { lang: 'en', details: { cause: 'disk_full' }, says: "The main POS can't save: its disk is full.", not: 'Something went wrong' },
  { lang: 'es', details: {}, says: 'Algo salió mal en el punto de venta principal', not: 'disco' },
];

for (const c of HUB_ERRORS) {
  test(`a 500 of the hub ${c.details.cause ? 'on a full disk ' : ''}is said as what it is (${c.lang})`, async ({ page, hub }) => {
    const r = await seedRestaurant(hub, { locale: c.lang });
    await failWith(page, hub, 'POST', '/backups', 500, { code: 'internal_error', message: 'Something went wrong on the hub', details: c.details });
    await openAs(page, hub, r.owner, 'office/backups');
    await page.getByRole('button', { name: c.lang === 'es' ? 'Hacer una copia ahora' : 'Back up now' }).click();
    const banner = page.locator('.banner').filter({ hasText: c.says });
    await expect(banner).toBeVisible();
    await expect(banner).not.toContainText(c.not);
    if (c.details.cause) await screenshot(page, 'back-office', `disk-full-${c.lang}`);
  });
}

test('a backup folder that had to be made again is said until the schedule is saved, and a damaged database is named on a restore', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  await hub.ok('POST', '/backups', undefined, { session: r.owner.session });
  const remadeAt = Date.UTC(2026, 11, 14, 18, 5);
  let seen = false;
  await page.route(`${hub.url}/settings/backup`, (route) => {
    if (route.request().method() === 'PUT') seen = true;
    return route.continue();
  });
  await page.route(`${hub.url}/backups`, async (route) => {
    if (route.request().method() !== 'GET' || seen) return route.continue();
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), folderRemadeAt: remadeAt } });
  });
  await failWith(page, hub, 'POST', '/backups/restore', 500, {
    code: 'database_damaged', message: 'The database file /data/tavlo.db is damaged', details: {},
  });
  await openAs(page, hub, r.owner, 'office/backups');
  const notice = page.getByText(/^La carpeta de copias tuvo que crearse de nuevo el .*14.*: comprueba que la unidad/);
  await expect(notice).toBeVisible();
  await screenshot(page, 'back-office', 'backups-remade-es');

  const row = page.getByRole('row', { name: /tavlo-/ }).first();
  await row.getByRole('button', { name: 'Restaurar' }).click();
  await row.getByRole('button', { name: 'Sí, restaurar' }).click();
  await expect(page.getByText(/^La base de datos del punto de venta principal está dañada: restaura una copia de seguridad/)).toBeVisible();
  await expect(page.getByText(/Algo salió mal/)).toHaveCount(0);

  await page.getByRole('form', { name: 'Programación' }).getByRole('button', { name: 'Guardar' }).click();
  await expect(notice).toHaveCount(0);
});

test('a jump of the system clock is listed in the activity with its own words', async ({ page, hub }) => {
  const r = await seedRestaurant(hub, { locale: 'en' });
  const before = Date.UTC(2026, 11, 14, 22, 0);
  const entry = {
    id: 'jump-1', action: 'system.clock_jumped', entity: null, entityId: null, staffId: null, staffName: null,
    approvedBy: null, approverName: null, createdAt: before + 11 * 3_600_000,
    details: { jumpMs: 11 * 3_600_000, wallBefore: before, wallAfter: before + 11 * 3_600_000 },
  };
  await page.route(`${hub.url}/audit?**`, async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: [entry, ...(await res.json())] });
  });
  await openAs(page, hub, r.owner, 'office/activity');
  const row = page.getByRole('row', { name: /The system clock jumped/ });
  await expect(row).toContainText(/Forward 11 h 0 min: from .+ to .+\. Ticket numbers and the days of reports follow the new time\./);
  await expect(row).not.toContainText('jumpMs');
  await screenshot(page, 'back-office', 'activity-clock-en');
});

test('a restore is listed in the activity in words, without folders, ids or keys', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const staged = Date.UTC(2026, 11, 14, 22, 0);
  const entry = {
    id: 'restore-1', action: 'backup.restored', entity: null, entityId: null, staffId: null, staffName: 'Ana Torres',
    approvedBy: null, approverName: null, createdAt: staged + 60_000,
    details: { at: staged + 60_000, file: '/var/lib/tavlo/backups/tavlo-2026-12-14.db', setAside: '/var/lib/tavlo/tavlo.db.replaced',
      safetyCopy: null, restaurant: 'La Esquina', stagedAt: staged, stagedBy: 'stf_1' },
  };
  await page.route(`${hub.url}/audit?**`, async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: [entry, ...(await res.json())] });
  });
  await openAs(page, hub, r.owner, 'office/activity');
  const row = page.getByRole('row', { name: /Copia de seguridad restaurada/ });
  await expect(row).toContainText(/Desde tavlo-2026-12-14\.db, preparada el .+/);
  for (const raw of ['backup.restored', '/var/lib', 'stf_1', 'stagedAt', String(staged)]) await expect(row).not.toContainText(raw);
  await screenshot(page, 'back-office', 'activity-restore-es');
});
