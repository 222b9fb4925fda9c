import { createServer, type Server } from 'node:net';
import type { Locator } from '@playwright/test';
import jsQR from 'jsqr';
import { test, expect, seedRestaurant, screenshot } from '../harness';
import { pairingLink, qrPath } from '../../src/back-office/qr';
import { openAs } from './fixtures';

/** What a camera reads from a drawn QR code: the SVG drawn on a canvas, as pixels, decoded. */
async function readQr(svg: Locator): Promise<string | null> {
  const { width, pixels } = await svg.evaluate(async (el) => {
    const copy = el.cloneNode(true) as SVGSVGElement;
    const width = copy.viewBox.baseVal.width * 6;
    copy.setAttribute('width', String(width));
    copy.setAttribute('height', String(width));
    const url = URL.createObjectURL(new Blob([new XMLSerializer().serializeToString(copy)], { type: 'image/svg+xml' }));
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = c.height = width;
    const g = c.getContext('2d')!;
    g.drawImage(img, 0, 0, width, width);
    URL.revokeObjectURL(url);
    return { width, pixels: Array.from(g.getImageData(0, 0, width, width).data) };
  });
  return jsQR(Uint8ClampedArray.from(pixels), width, width)?.data ?? null;
}

test('a pairing QR code reads back as its link, from the shortest address to the longest', async ({ page }) => {
  const fingerprint = 'a1b2c3d4'.repeat(8);
  for (const address of ['10.0.0.5', '192.168.100.200', 'fd12:3456:789a:bcde:f012:3456:789a:bcde']) {
    const link = pairingLink({ addresses: [address], port: 7420, fingerprint, code: '048213' })!;
    const { size, d } = qrPath(link);
    await page.setContent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}" shape-rendering="crispEdges">`
      + `<rect width="${size}" height="${size}" fill="#fff"/><path d="${d}" fill="#000"/></svg>`);
    expect(await readQr(page.locator('svg')), address).toBe(link);
  }
});

test('a pairing code is shown large with its time and QR link, and the device paired with it appears online', async ({ page, makeHub }) => {
  const hub = await makeHub({ lan: true });
  const r = await seedRestaurant(hub);
  await openAs(page, hub, r.owner, 'office/devices');
  const issued = page.waitForResponse((res) => res.url().endsWith('/devices/pairing-code') && res.request().method() === 'POST');
  await page.getByRole('button', { name: 'Vincular un dispositivo' }).click();
  const code = await (await issued).json();
  const shown = page.getByRole('status', { name: 'Código de vinculación' }).or(page.getByLabel('Código de vinculación'));
  await expect(shown).toHaveText(`${code.code.slice(0, 3)} ${code.code.slice(3)}`);
  await expect(page.getByRole('timer', { name: 'Tiempo restante' })).toHaveText(/Caduca en [45]:\d\d/);
  if (code.addresses.length) {
    // The QR code carries the pairing link built from the answer.
    const link = `tavlo://pair?h=${encodeURIComponent(`${code.addresses[0]}:${code.port}`)}&fp=${code.fingerprint}&c=${code.code}`;
    const qr = page.getByRole('img', { name: 'Código QR del enlace de vinculación' });
    await expect(qr.locator('title')).toHaveText(link);
    expect(await readQr(qr)).toBe(link);
  }
  // the steps name the button that the new device really shows
  await expect(page.getByText('En el dispositivo nuevo elige «Conectar a la caja principal»')).toBeVisible();
  // A station that joins by address shows the certificate's code: the hub shows the same one here.
  const health = await hub.ok('GET', '/health');
  expect(code.fingerprint).toBe(health.fingerprint);
  await expect(page.getByLabel('Código de seguridad')).toHaveText(code.fingerprint.slice(0, 16).match(/.{4}/g).join(' '));
  // The help names the port the hub really listens on.
  expect(code.port).toBeGreaterThan(0);
  if (code.addresses.length) await expect(page.getByText(/Si el dispositivo pide una dirección/)).toContainText(`(puerto ${code.port})`);
  await page.getByText('Si un dispositivo no logra conectarse').click();
  await expect(page.getByText(/sudo ufw allow/)).toContainText(`TCP ${code.port} y UDP 5353`);
  await expect(page.getByText(/sudo ufw allow/)).toContainText(`sudo ufw allow ${code.port}/tcp`);
  await screenshot(page, 'back-office', 'pairing-es');

  const paired = await hub.ok('POST', '/pair', { code: code.code, name: 'Caja de la barra', kind: 'register' }, { lan: true });
  await hub.ok('GET', '/devices/me', undefined, { lan: true, token: paired.token });
  await expect(page.getByText('Se vinculó «Caja de la barra».')).toBeVisible();
  const row = page.getByRole('row', { name: /Caja de la barra/ });
  await expect(row).toContainText('En línea');
  await expect(row).toContainText(r.owner.name);
  await screenshot(page, 'back-office', 'devices-es');

  // Closing the panel withdraws the code on the hub.
  const cancelled = page.waitForRequest((q) => q.url().endsWith('/devices/pairing-code') && q.method() === 'DELETE');
  await page.getByRole('button', { name: 'Cerrar' }).click();
  await cancelled;
  await expect(page.getByRole('region', { name: 'Vincular un dispositivo' })).toHaveCount(0);
});

// The printer here takes every byte and never answers a status request, as some models do: the
// test page is where that is found out, once.
test('a printer added on a loopback port shows its state and its test page arrives', async ({ page, hub }) => {
  const received: Buffer[] = [];
  const server: Server = createServer((sock) => sock.on('data', (d) => received.push(d)));
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const port = (server.address() as { port: number }).port;
  try {
    const r = await seedRestaurant(hub);
    await openAs(page, hub, r.owner, 'office/printers');
    await page.getByRole('button', { name: 'Nueva impresora' }).click();
    const form = page.getByRole('form', { name: 'Nueva impresora' });
    await form.getByLabel('Nombre').fill('Barra');
    // A missing address is refused at its field, the name stays.
    await form.getByRole('button', { name: 'Guardar' }).click();
    await expect(form.getByRole('alert').first()).toBeVisible();
    await expect(form.getByLabel('Nombre')).toHaveValue('Barra');
    await form.getByLabel('Dirección').fill(`127.0.0.1:${port}`);
    await form.getByLabel('Imprime los tickets').check();
    await form.getByRole('button', { name: 'Guardar' }).click();

    const row = page.getByRole('row', { name: /Barra/ });
    // Never heard from yet: said once, in its settings; its state does not hold the silence against it.
    await expect(row).toContainText('Esta impresora no dice si imprimió');
    await expect(row.getByText('Responde', { exact: true })).toBeVisible();
    await row.getByRole('button', { name: 'Imprimir prueba en Barra' }).click();
    await expect(page.getByText(/Página de prueba enviada a Barra, pero esta impresora no responde/)).toBeVisible();
    await expect.poll(() => Buffer.concat(received).length).toBeGreaterThan(100);
    await expect(row).toContainText('Esta impresora no dice si imprimió');
    await expect(row.getByText('Responde', { exact: true })).toBeVisible();
    await page.getByRole('button', { name: 'Nueva impresora' }).focus();
    await screenshot(page, 'back-office', 'printers-es');
  } finally {
    server.close();
  }
});
