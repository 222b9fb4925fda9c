import { test, expect, openApp, screenshot, seedRestaurant, ShellStub, type Hub } from '../harness';

const FP = 'ab12cd34ef56ab78cd90ef12ab34cd56ef78ab90cd12ef34ab56cd78ef90ab12';
const found = [{ id: 'hub-1', name: 'La Esquina', addresses: ['192.168.1.20', 'fd00::20'], port: 7420, fingerprint: FP, api: 1 }];
const identity = { hubId: 'hub-1', name: 'La Esquina', fingerprint: FP, api: 1 };

/** A machine that pairs as a station; after join_hub its endpoint is the real hub's. */
function station(hub: Hub, overrides: Record<string, (a: any) => unknown> = {}): ShellStub {
  let role: any = { role: 'unset' };
  return new ShellStub(hub, {
    get_device: () => role,
    discover_hubs: () => found,
    probe_hub: () => identity,
    join_hub: (a) => {
      role = { role: 'terminal', hubId: 'hub-1', hubName: 'La Esquina', address: a.address, currentAddress: a.address, fingerprint: a.fingerprint, deviceId: 'd1', deviceName: a.name };
      return null;
    },
    ...overrides,
  });
}

test('a station finds the hub, checks it and pairs with the code shown on it', async ({ page, hub }) => {
  await seedRestaurant(hub);
  let tries = 0;
  const stub = station(hub);
  const join = stub.handlers.join_hub;
  stub.set('join_hub', (a) => {
    if (tries++ === 0) throw { code: 'pairing_failed', message: "That code doesn't match the one on the main POS." };
    return join(a);
  });
  await openApp(page, hub, { shell: stub });
  await page.getByRole('button', { name: /Conectar a la caja principal/ }).click();
  await expect(page.getByRole('button', { name: 'Elegir La Esquina' })).toBeVisible();
  await screenshot(page, 'getting-in', 'join-find-es');
  await page.getByRole('button', { name: 'Elegir La Esquina' }).click();

  await expect(page.getByRole('heading', { name: '¿Es esta la caja principal?' })).toBeVisible();
  await expect(page.getByTestId('fingerprint')).toHaveText('ab12 cd34 ef56 ab78');
  await screenshot(page, 'getting-in', 'join-confirm-es');
  expect(stub.called('probe_hub')[0].args).toEqual({ address: '192.168.1.20:7420', fingerprint: FP });
  await page.getByRole('button', { name: 'Sí, es esta' }).click();

  // the steps name the hub's own button for a code
  await expect(page.getByText('abre Gestión › Dispositivos y pulsa «Vincular un dispositivo»')).toBeVisible();
  await page.getByLabel('Código de emparejamiento').fill('123 456');
  await page.getByLabel('Nombre de este dispositivo').fill('  Caja 2 ');
  await page.getByRole('radio', { name: /Pantalla de cocina/ }).click();
  await page.getByRole('radio', { name: /^Caja/ }).click();
  await screenshot(page, 'getting-in', 'join-pair-es');
  await page.getByRole('button', { name: 'Emparejar', exact: true }).click();
  await expect(page.getByText('Ese código no coincide con el de la caja principal.')).toBeVisible();
  // What was typed stays for the next try.
  await expect(page.getByLabel('Nombre de este dispositivo')).toHaveValue('  Caja 2 ');
  await page.getByRole('button', { name: 'Emparejar', exact: true }).click();

  await expect(page.getByText('¿Quién eres?')).toBeVisible();
  await expect(page.getByText('Dispositivo: Caja 2')).toBeVisible();
  expect(stub.called('join_hub')[1].args).toEqual({ address: '192.168.1.20:7420', fingerprint: FP, code: '123456', name: 'Caja 2', kind: 'register' });
});

test('the pairing form checks the code and the name before asking the hub', async ({ page, hub }) => {
  const stub = station(hub);
  await openApp(page, hub, { shell: stub });
  await page.getByRole('button', { name: /Conectar a la caja principal/ }).click();
  await page.getByRole('button', { name: 'Elegir La Esquina' }).click();
  await page.getByRole('button', { name: 'Sí, es esta' }).click();
  await page.getByLabel('Código de emparejamiento').fill('12345');
  await page.getByRole('button', { name: 'Emparejar', exact: true }).click();
  await expect(page.getByText('Escribe las 6 cifras del código.')).toBeVisible();
  await expect(page.getByText('Ponle un nombre.')).toBeVisible();
  expect(stub.called('join_hub')).toHaveLength(0);
});

const failures: { name: string; command: string; error: unknown; text: string }[] = [
  { name: 'discovery fails', command: 'discover_hubs', error: { code: 'discovery_failed', message: 'mdns: no interface' }, text: 'No se pudo buscar en la red. Escribe la dirección a mano.' },
  { name: 'a typed address that does not resolve', command: 'probe_hub', error: { code: 'invalid_address', message: "Can't find caja.local" }, text: 'No se encuentra esa dirección. Revísala (por ejemplo 192.168.1.20).' },
  { name: 'an unreachable hub', command: 'probe_hub', error: { code: 'hub_unreachable', message: "can't reach the main POS at 10.0.0.9:7420" }, text: 'No se puede conectar con el punto de venta principal. Revisa que esté encendido y en la misma red.' },
  { name: 'another certificate', command: 'probe_hub', error: { code: 'hub_certificate_changed', message: 'the main POS presented a different certificate' }, text: 'El punto de venta principal presentó otro certificado. Vuelve a emparejar este dispositivo.' },
  { name: 'an empty error object', command: 'probe_hub', error: { code: '', message: '' }, text: 'Algo salió mal. Inténtalo de nuevo.' },
  { name: 'a plain text error', command: 'probe_hub', error: 'blocking task panicked', text: 'blocking task panicked' },
];

for (const f of failures) {
  test(`joining: ${f.name} is told in words`, async ({ page, hub }) => {
    const stub = station(
      hub,
      f.command === 'discover_hubs'
        ? { discover_hubs: () => { throw f.error; } }
        : { discover_hubs: () => [], probe_hub: () => { throw f.error; } },
    );
    await openApp(page, hub, { shell: stub });
    await page.getByRole('button', { name: /Conectar a la caja principal/ }).click();
    if (f.command === 'probe_hub') {
      await page.getByLabel('Dirección de la caja principal').fill(' caja.local ');
      await page.getByRole('button', { name: 'Comprobar' }).click();
    }
    await expect(page.getByText(f.text)).toBeVisible();
    if (f.command === 'probe_hub') expect(stub.called('probe_hub')[0].args).toEqual({ address: 'caja.local', fingerprint: null });
    // The typed address stays, for a corrected try.
    if (f.command === 'probe_hub') await expect(page.getByLabel('Dirección de la caja principal')).toHaveValue(' caja.local ');
  });
}

test('on a station, the banner shows while the hub cannot be reached and goes when it answers again', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  const stub = new ShellStub(hub, {
    get_device: () => ({ role: 'terminal', hubId: 'h', hubName: 'La Esquina', address: '192.168.1.20:7420', currentAddress: null, fingerprint: 'f', deviceId: 'd', deviceName: 'Caja 2' }),
  });
  await openApp(page, hub, { shell: stub, session: r.owner });
  await expect(page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' })).toBeVisible();
  // The station's proxy answers 503 while the hub is away; the feed drops too.
  let down = false;
  await page.routeWebSocket(/\/ws$/, (ws) => (down ? ws.close() : ws.connectToServer()));
  await page.route(`${hub.url}/**`, (route) =>
    down ? route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":{"code":"hub_unreachable","message":"Can\'t reach the main POS. Retrying…"}}' }) : route.continue(),
  );
  down = true;
  await page.getByRole('button', { name: 'Bloquear la pantalla (Ana Torres)' }).click();
  await expect(page.getByText('No se puede conectar con el punto de venta principal. Reintentando…')).toBeVisible();
  await screenshot(page, 'getting-in', 'station-banner-es');
  down = false;
  await expect(page.getByText('No se puede conectar con el punto de venta principal. Reintentando…')).toBeHidden({ timeout: 20_000 });
  await expect(page.getByText('¿Quién eres?')).toBeVisible();
});

test('a hub that shows another certificate can only be paired again', async ({ page, hub }) => {
  await seedRestaurant(hub);
  const stub = new ShellStub(hub, {
    get_device: () => ({ role: 'terminal', hubId: 'h', hubName: 'La Esquina', address: '192.168.1.20:7420', currentAddress: null, fingerprint: 'f', deviceId: 'd', deviceName: 'Caja 2' }),
    leave_hub: () => new Promise(() => {}),
  });
  await page.route(`${hub.url}/**`, (route) => route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":{"code":"hub_certificate_changed","message":"The main POS presented a different certificate. Pair this device again."}}' }));
  await openApp(page, hub, { shell: stub });
  await expect(page.getByText('El punto de venta principal presentó otro certificado. Vuelve a emparejar este dispositivo.').first()).toBeVisible();
  // the start's failure is told in the screen's language too, not in the hub's English
  await expect(page.getByText('The main POS presented a different certificate.')).toHaveCount(0);
  await screenshot(page, 'getting-in', 'station-certificate-es');
  await page.getByRole('button', { name: 'Emparejar de nuevo' }).click();
  await expect.poll(() => stub.called('leave_hub').length).toBe(1);
});
