#!/usr/bin/env node
import { randomUUID } from "node:crypto";
// The register under a full menu (20 categories of 10 dishes): how long a
// table takes to show the menu, a tap to reach the cart with the hub's quote,
// and "send" to its confirmation (median and p99); and the whole road of one
// order (open a table, two lines, send, pay cash) through the interface
// against the same road by API calls alone, as a ratio.
//
//   node bench/web/service_road.mjs [--orders 40] [--hub BIN] [--dist DIR] [--smoke]
//
// Measure with the release build (build/release/apps/hub/tavlo-hub); --smoke
// runs two orders so the script is checked without timing anything.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const web = join(repo, 'apps/desktop/web');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const smoke = process.argv.includes('--smoke');
const ORDERS = smoke ? 2 : Number(arg('orders', 40));
const pick = (...c) => c.find((p) => p && existsSync(p));
const HUB = pick(arg('hub'), join(repo, 'build/release/apps/hub/tavlo-hub'), join(repo, 'build/dev/apps/hub/tavlo-hub'));
const DIST = pick(arg('dist'), join(repo, 'build/release/apps/desktop/web/dist'), join(repo, 'build/dev/apps/desktop/web/dist'));
if (!HUB || !DIST) throw new Error('build tavlo-hub and tavlo_web_dist first (or pass --hub and --dist)');
// a loopback origin: Chromium keeps other origins from reaching 127.0.0.1
const ORIGIN = 'http://127.0.0.1:9';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ------------------------------------------------------------ the hub

const dir = mkdtempSync(join(tmpdir(), 'tavlo-bench-'));
const hub = spawn(HUB, ['--data-dir', dir, '--no-lan', '--no-advertise'], { stdio: 'ignore', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
const epFile = join(dir, 'hub-endpoint.json');
for (let i = 0; !existsSync(epFile); i++) {
  if (i > 600) throw new Error('tavlo-hub did not start');
  await sleep(50);
}
await sleep(50);
const ep = JSON.parse(readFileSync(epFile, 'utf8'));

async function call(method, path, body, session) {
  const headers = { authorization: `Bearer ${ep.token}` };
  if (session) headers['x-staff-session'] = session;
  if (method === 'POST') headers["idempotency-key"] = randomUUID();
  if (body !== undefined) headers['content-type'] = 'application/json';
  const res = await fetch(ep.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (res.status >= 300) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

await call('POST', '/setup', {
  restaurantName: 'Bench', currency: 'EUR', timezone: 'Europe/Madrid', locale: 'en', taxInclusive: true,
  taxRates: [{ name: 'VAT', rateBp: 1000, isDefault: true }], ownerName: 'Owner', ownerPin: '1234',
});
const ownerId = (await call('GET', '/staff/directory')).find((s) => s.name === 'Owner').id;
const owner = await call('POST', '/sessions', { staffId: ownerId, pin: '1234' });
const S = owner.token;
await call('POST', '/shifts', { openingFloatCents: 10000 }, S);
const area = await call('POST', '/areas', { name: 'Room' }, S);
const tables = [];
for (let i = 1; i <= 2 * ORDERS + 2; i++) tables.push(await call('POST', '/tables', { areaId: area.id, name: `T${i}`, seats: 4, sort: i }, S));
const products = [];
for (let c = 0; c < 20; c++) {
  const cat = await call('POST', '/categories', { name: `Cat ${c + 1}`, color: `#${(0x204060 + c * 0x090503).toString(16).slice(-6)}` }, S);
  for (let p = 0; p < 10; p++) products.push(await call('POST', '/products', { categoryId: cat.id, name: `Dish ${c + 1}.${p + 1}`, priceCents: 300 + 10 * p }, S));
}

// ------------------------------------------------------------ the window

// Playwright starts the browser on a new empty profile of its own.
const browser = await chromium.launch({
  executablePath: process.env.TAVLO_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights'],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
await page.route(`${ORIGIN}/**`, async (route) => {
  let p = decodeURIComponent(new URL(route.request().url()).pathname).replace(/^\/+/, '') || 'index.html';
  const file = resolve(DIST, p);
  if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
  await route.fulfill({ status: 200, body: readFileSync(file), headers: { 'content-type': types[extname(file)] ?? 'application/octet-stream' } });
});
await page.exposeFunction('__tavloInvoke', (name) => {
  if (name === 'get_device') return { ok: true, value: { role: 'hub' } };
  if (name === 'get_hub_endpoint') return { ok: true, value: ep };
  return { ok: true, value: null };
});
await page.addInitScript((kept) => {
  window.tavlo = { invoke: (n, a) => window.__tavloInvoke(n, a ?? {}).then((r) => (r.ok ? r.value : Promise.reject(r.error))) };
  if (!sessionStorage.getItem('tavlo.session')) sessionStorage.setItem('tavlo.session', JSON.stringify(kept));
}, { token: S, expiresAt: owner.expiresAt, staff: owner.staff, permissions: owner.permissions });
await page.goto(`${ORIGIN}/index.html#/floor`);
await page.getByRole('button', { name: /^T1, / }).waitFor();
// Loaded: the routing goes, so the hub's requests leave the browser as they do
// in the shell's window (a routed request pauses for this script, and its
// CORS preflight is answered here).
await page.unrouteAll();

const now = () => performance.now();
const samples = { open: [], tap: [], send: [], roadUi: [], roadApi: [] };
const first = products[0];
const second = products[1];
const totals = page.getByLabel('Totals');

for (let i = 0; i < ORDERS; i++) {
  const start = now();
  await page.getByRole('button', { name: new RegExp(`^T${i + 1}, `) }).click();
  await page.getByRole('button', { name: new RegExp(`^${first.name.replace('.', '\\.')}, `) }).waitFor();
  samples.open.push(now() - start);

  for (const p of [first, second]) {
    const before = await totals.textContent();
    const t = now();
    await page.getByRole('button', { name: new RegExp(`^${p.name.replace('.', '\\.')}, `) }).click();
    await page.waitForFunction((b) => {
      const el = document.querySelector('[aria-label="Totals"]');
      return !!el && el.textContent !== b && !el.textContent.includes('…');
    }, before);
    samples.tap.push(now() - t);
  }

  // keep the table: the road below sends and pays it
  const s = now();
  await page.getByRole('button', { name: 'Send to kitchen' }).click();
  await page.getByRole('button', { name: new RegExp(`^T${i + 1}, .*taken`) }).waitFor();
  samples.send.push(now() - s);
  await page.getByRole('button', { name: new RegExp(`^T${i + 1}, `) }).click();
  await page.getByRole('button', { name: 'Pay', exact: true }).click();
  await page.getByRole('button', { name: /^Take .* Cash$/ }).click();
  await page.getByRole('button', { name: 'Done' }).click();
  await page.getByRole('button', { name: new RegExp(`^T${i + 1}, .*free`) }).waitFor();
  samples.roadUi.push(now() - start);
}

for (let i = 0; i < ORDERS; i++) {
  const start = now();
  const table = tables[ORDERS + i];
  const o = await call('POST', '/orders', { type: 'dine_in', tableId: table.id, lines: [{ productId: first.id, quantity: 1 }, { productId: second.id, quantity: 1 }] }, S);
  await call('POST', `/orders/${o.id}/send`, {}, S);
  await call('POST', `/orders/${o.id}/payments`, { method: 'cash' }, S);
  samples.roadApi.push(now() - start);
}

await browser.close();
hub.kill('SIGTERM');
await sleep(200);
rmSync(dir, { recursive: true, force: true });

const q = (xs, f) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(f * s.length))];
};
const row = (name, xs) => console.log(`${name.padEnd(34)} median ${q(xs, 0.5).toFixed(1).padStart(7)} ms   p99 ${q(xs, 0.99).toFixed(1).padStart(7)} ms   (n=${xs.length})`);
row('open table -> menu shown', samples.open);
row('tap dish -> cart and quote', samples.tap);
row('send -> confirmation', samples.send);
row('order road, interface', samples.roadUi);
row('order road, API alone', samples.roadApi);
console.log(`order road ratio (interface / API): ${(q(samples.roadUi, 0.5) / q(samples.roadApi, 0.5)).toFixed(1)}`);
