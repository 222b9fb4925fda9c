import { test, expect, openApp, screenshot, ShellStub, type Hub } from '../harness';
import type { Page } from '@playwright/test';

/** A machine on its first launch: no role until become_hub, then the hub's endpoint. */
function firstLaunch(hub: Hub): ShellStub {
  let role = 'unset';
  const stub = new ShellStub(hub, {
    get_device: () => ({ role }),
    become_hub: () => {
      role = 'hub';
      return null;
    },
  });
  return stub;
}

async function fillSetup(page: Page, o: { name: string; pin: string; pin2?: string }) {
  await page.getByLabel('Nombre del restaurante').fill(o.name);
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByLabel('Nombre del propietario').fill('Ana Torres');
  await page.getByLabel('PIN del propietario').fill(o.pin);
  await page.getByLabel('Repite el PIN').fill(o.pin2 ?? o.pin);
}

test('a new hub goes from the role choice through setup to the lock screen, and the owner signs in', async ({ page, hub }) => {
  const stub = firstLaunch(hub);
  await openApp(page, hub, { shell: stub });
  await expect(page.getByRole('heading', { name: 'Bienvenido a tavlo' })).toBeVisible();
  await screenshot(page, 'getting-in', 'role-choice-es');
  await page.getByRole('button', { name: /Esta es la caja principal/ }).click();

  await expect(page.getByRole('heading', { name: 'Configura tu restaurante' })).toBeVisible();
  await screenshot(page, 'getting-in', 'setup-place-es');
  await page.getByLabel('Nombre del restaurante').fill('La Esquina');
  await page.getByLabel('Moneda').selectOption('MXN');
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByRole('button', { name: 'Añadir un impuesto' }).click();
  await page.getByLabel('Nombre del impuesto 2').fill('IEPS');
  await page.getByLabel('Porcentaje del impuesto 2').fill('8');
  await screenshot(page, 'getting-in', 'setup-taxes-es');
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByLabel('Nombre del propietario').fill('Ana Torres');
  await page.getByLabel('PIN del propietario').fill('4321');
  await page.getByLabel('Repite el PIN').fill('4321');
  await screenshot(page, 'getting-in', 'setup-owner-es');
  await page.getByRole('button', { name: 'Terminar la configuración' }).click();

  await expect(page.getByRole('heading', { name: 'La Esquina' })).toBeVisible();
  await expect(page.getByText('¿Quién eres?')).toBeVisible();
  await page.getByRole('button', { name: /Ana Torres/ }).click();
  // The owner's PIN length is known from setup: four places, no OK key.
  await expect(page.getByRole('img', { name: '0 de 4 cifras escritas' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'OK' })).toHaveCount(0);
  await screenshot(page, 'getting-in', 'lock-pin-es');
  for (const d of '4321') await page.getByRole('button', { name: d, exact: true }).click();
  await expect(page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' })).toBeVisible();
  // a floor without tables says so across the floor, not squeezed into one table's place
  const none = page.getByText('Aún no hay mesas.');
  expect((await none.boundingBox())!.height, 'one line and its padding').toBeLessThan(72);
  await screenshot(page, 'getting-in', 'signed-in-es', { audit: ['header.topbar'] });

  const setup = await hub.ok('GET', '/setup');
  expect(setup.location).toMatchObject({ name: 'La Esquina', currency: 'MXN', locale: 'es' });
  expect(stub.called('become_hub')).toHaveLength(1);

  // Locking returns to the lock screen and ends that session at the hub.
  await page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' }).click();
  await expect(page.getByText('¿Quién eres?')).toBeVisible();
});

test('a setup refused at its fields, then corrected, completes with a new key; a lost answer is resent with the same key', async ({ page, hub }) => {
  const keys: string[] = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/setup')) keys.push(r.headers()['idempotency-key']);
  });
  await openApp(page, hub, { shell: firstLaunch(hub) });
  await page.getByRole('button', { name: /Esta es la caja principal/ }).click();
  // A name of spaces and a PIN with a letter: the hub answers 422 for both fields.
  await fillSetup(page, { name: '   ', pin: '12a4' });
  await page.getByRole('button', { name: 'Terminar la configuración' }).click();
  // The wizard goes back to the first step with an error and keeps what was typed.
  await expect(page.getByLabel('Nombre del restaurante')).toHaveAttribute('aria-invalid', 'true');
  await expect(page.getByText('Obligatorio.')).toBeVisible();
  await screenshot(page, 'getting-in', 'setup-errors-es');
  await page.getByLabel('Nombre del restaurante').fill('El Patio');
  // the error belongs to its field: filled, the field no longer says it
  await expect(page.getByText('Obligatorio.')).toBeHidden();
  await expect(page.getByLabel('Nombre del restaurante')).not.toHaveAttribute('aria-invalid');
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await expect(page.getByText('Solo números.')).toBeVisible();
  // and nothing above the form repeats what the fields say
  await expect(page.getByText('Revisa los campos marcados.')).toHaveCount(0);
  await expect(page.getByLabel('Nombre del propietario')).toHaveValue('Ana Torres');
  await page.getByLabel('PIN del propietario').fill('1234');
  await page.getByLabel('Repite el PIN').fill('1234');

  // The hub commits the corrected setup, but its answer is lost on the way back.
  let lost = false;
  await page.route(`${hub.url}/setup`, async (route) => {
    if (route.request().method() !== 'POST' || lost) return route.continue();
    lost = true;
    await route.fetch();
    await route.abort('connectionreset');
  });
  await page.getByRole('button', { name: 'Terminar la configuración' }).click();
  await expect(page.getByText('¿Quién eres?')).toBeVisible();

  expect(keys.length).toBe(3);
  expect(keys[1]).not.toBe(keys[0]);
  expect(keys[2]).toBe(keys[1]);
  const setup = await hub.ok('GET', '/setup');
  expect(setup.location.name).toBe('El Patio');
});

test('a PIN that differs from its repetition never reaches the hub', async ({ page, hub }) => {
  await openApp(page, hub, { shell: firstLaunch(hub) });
  await page.getByRole('button', { name: /Esta es la caja principal/ }).click();
  await fillSetup(page, { name: 'Casa', pin: '1234', pin2: '1243' });
  await page.getByRole('button', { name: 'Terminar la configuración' }).click();
  await expect(page.getByText('Los dos PIN no coinciden.')).toBeVisible();
  expect((await hub.ok('GET', '/setup')).completed).toBe(false);
});

test('the start screens in English on an English system', async ({ browser, hub }) => {
  const ctx = await browser.newContext({ locale: 'en-US', timezoneId: 'America/New_York' });
  const page = await ctx.newPage();
  await openApp(page, hub, { shell: firstLaunch(hub) });
  await expect(page.getByRole('heading', { name: 'Welcome to tavlo' })).toBeVisible();
  await screenshot(page, 'getting-in', 'role-choice-en');
  await page.getByRole('button', { name: /This is the main POS/ }).click();
  await expect(page.getByRole('heading', { name: 'Set up your restaurant' })).toBeVisible();
  // a New York machine in English starts from what a US owner expects
  await expect(page.getByLabel('Language of screens and receipts')).toHaveValue('en');
  await expect(page.getByLabel('Time zone')).toHaveValue('America/New_York');
  await expect(page.getByLabel('Currency')).toHaveValue('USD');
  await expect(page.getByLabel('Menu prices already include tax')).not.toBeChecked();
  await screenshot(page, 'getting-in', 'setup-place-en');
  // another zone brings its own, until the owner chooses
  await page.getByLabel('Time zone').selectOption('America/Mexico_City');
  await expect(page.getByLabel('Currency')).toHaveValue('MXN');
  await page.getByLabel('Time zone').selectOption('America/New_York');
  await expect(page.getByLabel('Currency')).toHaveValue('USD');
  await page.getByRole('button', { name: 'Next' }).click();
  await expect(page.getByLabel('Name of tax 1')).toHaveValue('Sales tax');
  // a rate the hub cannot keep is said at its field, on this step
  const rate = page.getByLabel(/^Percentage of tax 1/);
  await rate.fill('8.875');
  await page.getByRole('button', { name: 'Next' }).click();
  await expect(page.getByRole('heading', { name: 'Taxes' })).toBeVisible();
  await expect(page.getByText(/at most 2 decimals|8\.88/)).toBeVisible();
  await screenshot(page, 'getting-in', 'setup-taxes-en');
  await rate.fill('8.88');
  await page.getByRole('button', { name: 'Next' }).click();
  await screenshot(page, 'getting-in', 'setup-owner-en');
  await ctx.close();
});

test('a start that failed says so and offers a restart', async ({ page }) => {
  const stub = new ShellStub(null, {
    get_device: () => ({ role: 'hub' }),
    get_hub_endpoint: () => {
      throw 'cannot open database /data/tavlo.db: disk I/O error';
    },
    restart_app: () => new Promise(() => {}),
  });
  await openApp(page, null, { shell: stub });
  await expect(page.getByText('El punto de venta no pudo arrancar')).toBeVisible();
  await expect(page.getByText('cannot open database /data/tavlo.db: disk I/O error')).toBeVisible();
  await screenshot(page, 'getting-in', 'start-failed-es');
  await page.getByRole('button', { name: 'Reiniciar la aplicación' }).click();
  await expect.poll(() => stub.called('restart_app').length).toBe(1);
});

test('after an answer that never came, the same setup keeps its key and a changed one gets a new key', async ({ page, hub }) => {
  const keys: string[] = [];
  let through = false;
  await openApp(page, hub, { shell: firstLaunch(hub) });
  await page.route(`${hub.url}/setup`, async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    keys.push(route.request().headers()['idempotency-key']);
    // the hub does the first one; its answers are lost until `through`
    if (keys.length === 1) await route.fetch();
    if (through) return route.continue();
    await route.abort('connectionreset');
  });
  await page.getByRole('button', { name: /Esta es la caja principal/ }).click();
  await fillSetup(page, { name: 'El Patio', pin: '1234' });
  const finish = page.getByRole('button', { name: 'Terminar la configuración' });
  await finish.click();
  await expect(page.getByText(/No se puede conectar/)).toBeVisible({ timeout: 20_000 });
  const firstTry = keys.length;
  // pressed again unchanged: the same request, so the same key (the hub answers what it did)
  await finish.click();
  await expect.poll(() => keys.length, { timeout: 20_000 }).toBeGreaterThan(firstTry);
  await expect(finish).toBeEnabled({ timeout: 20_000 });
  expect(new Set(keys).size).toBe(1);
  // a changed request is another request: a new key
  await page.getByRole('button', { name: 'Atrás' }).click();
  await page.getByRole('button', { name: 'Atrás' }).click();
  await page.getByLabel('Nombre del restaurante').fill('El Patio Chico');
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByRole('button', { name: 'Siguiente' }).click();
  through = true;
  await finish.click();
  await expect.poll(() => new Set(keys).size).toBe(2);
  expect(keys.at(-1)).not.toBe(keys[0]);
});

test('the wizard keeps every typed PIN digit and says the limits of a PIN and of a rate as the back office does', async ({ page, hub }) => {
  await openApp(page, hub, { shell: firstLaunch(hub) });
  await page.getByRole('button', { name: /Esta es la caja principal/ }).click();
  await page.getByLabel('Nombre del restaurante').fill('Casa');
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByLabel('Porcentaje del impuesto 1').fill('8,875');
  // the rate is read at its step, before the owner moves on, with the back office's words
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await expect(page.getByText('Las tasas se guardan con 2 decimales como mucho (por ejemplo 8,88).')).toBeVisible();
  await expect(page.getByLabel('Nombre del propietario')).toHaveCount(0);
  await page.getByLabel('Porcentaje del impuesto 1').fill('8,88');
  await expect(page.getByText('Las tasas se guardan con 2 decimales como mucho (por ejemplo 8,88).')).toHaveCount(0);
  await page.getByRole('button', { name: 'Siguiente' }).click();
  await page.getByLabel('Nombre del propietario').fill('Ana Torres');
  await page.getByLabel('PIN del propietario').fill('1234567');
  await page.getByLabel('Repite el PIN').fill('1234567');
  await expect(page.getByLabel('PIN del propietario')).toHaveValue('1234567');
  await page.getByRole('button', { name: 'Terminar la configuración' }).click();
  await expect(page.getByText('Debe tener entre 4 y 6 dígitos.')).toBeVisible();
  await expect(page.getByLabel('PIN del propietario')).toHaveValue('1234567');
  await screenshot(page, 'getting-in', 'setup-limits-es');
  expect((await hub.ok('GET', '/setup')).completed).toBe(false);
});

test('a station whose saved pairing was lost asks to be paired again and names where the old one waits', async ({ page, hub }) => {
  const stub = new ShellStub(hub, {
    get_device: () => ({ role: 'unset', pairAgain: { hubName: 'Casa Tavlo', address: '192.168.1.20:7420', deviceName: 'Caja 1' } }),
  });
  await openApp(page, hub, { shell: stub });
  await expect(page.getByText('Hay que emparejar este dispositivo otra vez.')).toBeVisible();
  await expect(page.getByText(/La caja principal Casa Tavlo puede seguir mostrando el emparejamiento anterior como «Caja 1»/)).toBeVisible();
  // The way to pair again is right there.
  await expect(page.getByRole('button', { name: /Conectar a la caja principal/ })).toBeVisible();
  await screenshot(page, 'getting-in', 'pair-again-es');
});
