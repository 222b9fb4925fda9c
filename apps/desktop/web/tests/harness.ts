import { randomUUID } from "node:crypto";
// What every family's Playwright specs stand on: a real tavlo-hub on a
// temporary data folder, the built interface served to Chromium from a test
// origin, the shell's commands stubbed, and a restaurant seeded through the API.
import { test as base, expect, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { formatMoney, moneyTag } from '../src/app/money';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '..');
const repo = resolve(webDir, '../../..');

export const HUB_BIN = process.env.TAVLO_HUB_BIN || join(repo, 'build/dev/apps/hub/tavlo-hub');
export const DIST = resolve(process.env.TAVLO_WEB_DIST || join(repo, 'build/dev/apps/desktop/web/dist'));
export const SHOTS = process.env.TAVLO_SCREENSHOTS || join(repo, 'build/dev/screenshots');
/** The page's origin in tests (a loopback one: Chromium keeps other origins from reaching 127.0.0.1); the shell serves it from its own scheme instead. */
export const ORIGIN = 'http://127.0.0.1:9';

// The hub's LAN listener has a self-signed certificate; the tests trust it.
process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Money as the screens write it for a restaurant (the frame's own rule): "$1,234.50" for MXN in Spanish. */
export function moneyText(cents: number, o: { locale?: 'es' | 'en'; currency?: string; timezone?: string; digits?: number } = {}): string {
  const currency = o.currency ?? 'MXN';
  const tag = moneyTag(currency, o.timezone ?? 'America/Mexico_City', o.locale ?? 'es');
  return formatMoney(cents, currency, o.digits ?? 2, tag);
}

export interface ApiAnswer<T = any> {
  status: number;
  body: T;
}

export interface CallOptions {
  session?: string;
  /** Another bearer token (a paired device's, on the LAN listener). */
  token?: string;
  /** Send to the LAN listener (https) instead of the local one. */
  lan?: boolean;
  key?: string;
  overrideToken?: string;
}

/** A running tavlo-hub. Stopped by the fixture at the end of each test. */
export class Hub {
  url = '';
  token = '';
  lanPort = 0;
  private proc: ChildProcess | null = null;
  private log = '';

  constructor(
    readonly dataDir: string,
    readonly withLan: boolean,
  ) {}

  async start(): Promise<void> {
    if (!existsSync(HUB_BIN)) throw new Error(`no hub binary at ${HUB_BIN}: build the tavlo-hub target`);
    const endpointFile = join(this.dataDir, 'hub-endpoint.json');
    rmSync(endpointFile, { force: true });
    const args = ['--data-dir', this.dataDir, '--no-advertise'];
    // a restart keeps the LAN port, where paired devices look for the hub
    args.push(...(this.withLan ? ['--lan', `127.0.0.1:${this.lanPort}`] : ['--no-lan']));
    const proc = spawn(HUB_BIN, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', TZDIR: '/usr/share/zoneinfo' },
    });
    this.proc = proc;
    this.log = '';
    proc.stdout!.on('data', (d) => (this.log += d));
    proc.stderr!.on('data', (d) => (this.log += d));
    const deadline = Date.now() + 30_000;
    while (!existsSync(endpointFile) || (this.withLan && !/connect on [\d.]+:(\d+)/.test(this.log))) {
      if (proc.exitCode !== null) throw new Error(`tavlo-hub exited: ${this.log}`);
      if (Date.now() > deadline) throw new Error(`tavlo-hub did not start: ${this.log}`);
      await sleep(50);
    }
    const ep = JSON.parse(readFileSync(endpointFile, 'utf8'));
    this.url = ep.url;
    this.token = ep.token;
    const lan = /connect on [\d.]+:(\d+)/.exec(this.log);
    this.lanPort = lan ? Number(lan[1]) : 0;
  }

  async stop(): Promise<void> {
    const p = this.proc;
    this.proc = null;
    if (!p || p.exitCode !== null) return;
    const done = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await Promise.race([done, sleep(10_000)]);
    if (p.exitCode === null) p.kill('SIGKILL');
  }

  async restart(): Promise<void> {
    await this.stop();
    await this.start();
  }

  get lanUrl(): string {
    return `https://127.0.0.1:${this.lanPort}/api/v1`;
  }

  /** One API request from the test itself (not through the page). */
  async call<T = any>(method: string, path: string, body?: unknown, o: CallOptions = {}): Promise<ApiAnswer<T>> {
    const headers: Record<string, string> = { authorization: `Bearer ${o.token ?? this.token}` };
    if (o.session) headers['x-staff-session'] = o.session;
    if (method === 'POST') headers['idempotency-key'] = o.key ?? randomUUID();
    if (o.overrideToken) headers['x-override-token'] = o.overrideToken;
    if (body !== undefined) headers['content-type'] = 'application/json';
    const base = o.lan ? this.lanUrl : this.url;
    const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let parsed: unknown = text;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      // plain text answer
    }
    return { status: res.status, body: parsed as T };
  }

  /** Like call, but fails the test unless the answer is a success. */
  async ok<T = any>(method: string, path: string, body?: unknown, o: CallOptions = {}): Promise<T> {
    const a = await this.call<T>(method, path, body, o);
    if (a.status >= 300) throw new Error(`${method} ${path}: ${a.status} ${JSON.stringify(a.body)}`);
    return a.body;
  }

  get output(): string {
    return this.log;
  }
}

export interface Person {
  id: string;
  name: string;
  role: string;
  pin: string;
  session: string;
}

export interface Restaurant {
  location: any;
  owner: Person;
}

export interface SeedOptions {
  name?: string;
  locale?: 'es' | 'en';
  currency?: string;
  timezone?: string;
  ownerName?: string;
  ownerPin?: string;
}

/** Runs first-run setup through the API and signs the owner in. */
export async function seedRestaurant(hub: Hub, o: SeedOptions = {}): Promise<Restaurant> {
  const pin = o.ownerPin ?? '1234';
  const location = await hub.ok('POST', '/setup', {
    restaurantName: o.name ?? 'La Esquina',
    currency: o.currency ?? 'MXN',
    timezone: o.timezone ?? 'America/Mexico_City',
    locale: o.locale ?? 'es',
    taxInclusive: true,
    taxRates: [{ name: 'IVA', rateBp: 1600, isDefault: true }],
    ownerName: o.ownerName ?? 'Ana Torres',
    ownerPin: pin,
  });
  const s = await hub.ok('POST', '/sessions', { staffId: await staffIdByName(hub, o.ownerName ?? 'Ana Torres'), pin });
  return { location, owner: { id: s.staff.id, name: s.staff.name, role: 'owner', pin, session: s.token } };
}

async function staffIdByName(hub: Hub, name: string): Promise<string> {
  const dir = await hub.ok<any[]>('GET', '/staff/directory');
  const hit = dir.find((d) => d.name === name);
  if (!hit) throw new Error(`no staff member named ${name}`);
  return hit.id;
}

/** Adds a staff member (as the owner) and signs them in. */
export async function addStaff(
  hub: Hub,
  r: Restaurant,
  p: { name: string; role: string; pin: string; stationId?: string | null },
): Promise<Person> {
  const created = await hub.ok('POST', '/staff', { name: p.name, role: p.role, pin: p.pin, stationId: p.stationId ?? null }, { session: r.owner.session });
  const s = await hub.ok('POST', '/sessions', { staffId: created.id, pin: p.pin });
  return { id: created.id, name: p.name, role: p.role, pin: p.pin, session: s.token };
}

/** Another session of the same person (a window that will lock leaves the test's own session open). */
export async function freshSession(hub: Hub, p: Person): Promise<Person> {
  const s = await hub.ok('POST', '/sessions', { staffId: p.id, pin: p.pin });
  return { ...p, session: s.token };
}

/** A name from data as the screens put it inside a label or an option: its own isolated run. */
export const iso = (name: string) => `\u2068${name}\u2069`;

/** Pairs a device of `kind` with the hub's LAN listener; answers its token and id. */
export async function pairDevice(hub: Hub, r: Restaurant, kind: string, name = `Test ${kind}`) {
  const code = await hub.ok('POST', '/devices/pairing-code', undefined, { session: r.owner.session });
  const paired = await hub.ok('POST', '/pair', { code: code.code, name, kind });
  return { id: paired.deviceId as string, token: paired.token as string, name };
}

export type Handler = (args: any) => unknown | Promise<unknown>;

/** The shell's commands as the test answers them; calls are recorded. */
export class ShellStub {
  readonly calls: { name: string; args: any }[] = [];
  handlers: Record<string, Handler> = {};

  constructor(hub: Hub | null, overrides: Record<string, Handler> = {}) {
    this.handlers = {
      get_device: () => ({ role: 'hub' }),
      get_hub_endpoint: () => {
        if (!hub) throw 'no hub';
        return { url: hub.url, token: hub.token };
      },
      log_error: () => null,
      take_area_handoff: () => null,
      ...overrides,
    };
  }

  set(name: string, h: Handler): void {
    this.handlers[name] = h;
  }

  called(name: string) {
    return this.calls.filter((c) => c.name === name);
  }

  async answer(name: string, args: any): Promise<{ ok: boolean; value?: unknown; error?: unknown }> {
    this.calls.push({ name, args });
    const h = this.handlers[name];
    if (!h) return { ok: false, error: `command ${name} not found` };
    try {
      return { ok: true, value: (await h(args)) ?? null };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : e };
    }
  }
}

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.wav': 'audio/wav',
  '.json': 'application/json',
};

export interface OpenOptions {
  /** The shell's commands; by default the hub role with this hub's endpoint. */
  shell?: ShellStub;
  /** A staff session the window kept from before (skips the lock screen). */
  session?: Person | { token: string; staff?: any; expiresAt?: number };
  /** "index.html" (the main window) or "area" (an area window). */
  page?: string;
  query?: string;
  hash?: string;
}

/** Opens the interface in the page as the shell would show it. */
export async function openApp(page: Page, hub: Hub | null, o: OpenOptions = {}): Promise<ShellStub> {
  const stub = o.shell ?? new ShellStub(hub);
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built interface at ${DIST}: build tavlo_web_dist`);
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    let path = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    if (path === '' || path === 'area') path = 'index.html';
    const file = resolve(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    await route.fulfill({ status: 200, body: readFileSync(file), headers: { 'content-type': types[extname(file)] ?? 'application/octet-stream' } });
  });
  await page.exposeFunction('__tavloInvoke', (name: string, args: any) => stub.answer(name, args));
  await page.addInitScript(() => {
    const w = window as any;
    w.tavlo = {
      invoke: (name: string, args: unknown) =>
        w.__tavloInvoke(name, args ?? {}).then((r: any) => (r.ok ? r.value : Promise.reject(r.error))),
    };
  });
  if (o.session) {
    const s = o.session as any;
    const kept = {
      token: s.session ?? s.token,
      expiresAt: s.expiresAt ?? Date.now() + 3_600_000,
      staff: s.staff ?? { id: s.id, name: s.name, role: s.role },
      permissions: [],
    };
    await page.addInitScript((k) => {
      if (!sessionStorage.getItem('tavlo.session')) sessionStorage.setItem('tavlo.session', JSON.stringify(k));
    }, kept);
  }
  const target = `${ORIGIN}/${o.page ?? 'index.html'}${o.query ? `?${o.query}` : ''}${o.hash ? `#/${o.hash}` : ''}`;
  await page.goto(target);
  return stub;
}

/** The longest names the hub accepts, in characters (Unicode scalar values). */
export const NAME_LIMITS = {
  restaurant: 80, staff: 60, product: 60, recipe: 80, category: 40, taxRate: 40, area: 40, table: 20,
  workArea: 40, customer: 80, reason: 120, notes: 300,
} as const;
export type NameKind = keyof typeof NAME_LIMITS;

const LS = '\u2028';
const ZWSP = '\u200b';
/**
 * Names that test how screens hold text from data, exactly `NAME_LIMITS[kind]`
 * characters long (the hub keeps them as they are, ends trimmed):
 * - `long`: as wide as a name can be, no spaces to break at ("Wwww…");
 * - `rtl`: right-to-left text ending in a neutral ("!"), which pulls what follows
 *   it into its run unless the screen isolates the name (the hub refuses
 *   direction marks and overrides);
 * - `lines`: a line separator (U+2028) inside, which a one-line place must not
 *   show as two lines (the hub refuses control characters, U+000A among them);
 * - `hidden`: zero-width spaces inside (counted by the hub, invisible on screen).
 * `tag` (a few letters) starts each, so a test tells them apart.
 */
export function hardNames(kind: NameKind, tag = ''): { long: string; rtl: string; lines: string; hidden: string } {
  const max = NAME_LIMITS[kind];
  const fill = (start: string, unit: string, end = '') => {
    const chars = Array.from(start);
    const tail = Array.from(end);
    while (chars.length + tail.length < max) chars.push(...Array.from(unit));
    return chars.slice(0, max - tail.length).join('') + end;
  };
  return {
    long: fill(tag, 'W'),
    rtl: fill(tag + 'مطعم ', 'ب', '!'),
    lines: fill(tag + 'Línea' + LS, 'Ab', 'Z'),
    hidden: fill(tag + 'Ce' + ZWSP, 'ro' + ZWSP, 'x'),
  };
}

const AXE_SOURCE = readFileSync(join(webDir, 'node_modules/axe-core/axe.min.js'), 'utf8');

export interface AuditViolation {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string; html: string; summary: string }[];
}

/** Runs axe-core in the page with the WCAG 2.1 A and AA rules; answers what fails (in `only`, when given: CSS selectors). */
export async function audit(page: Page, only?: string[]): Promise<AuditViolation[]> {
  const loaded = await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe === 'object');
  if (!loaded) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (only) => {
    const axe = (window as unknown as { axe: any }).axe;
    const r = await axe.run(only ? { include: only.map((s) => [s]) } : document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      resultTypes: ['violations'],
    });
    return r.violations.map((v: any) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n: any) => ({ target: n.target.join(' '), html: n.html.slice(0, 200), summary: n.failureSummary ?? '' })),
    }));
  }, only ?? null);
}

/** The violations as text for a failing test. */
export function auditText(v: AuditViolation[]): string {
  return v
    .map((x) => `${x.id} (${x.impact}): ${x.help}\n` + x.nodes.map((n) => `  - ${n.target}: ${n.html}\n    ${n.summary.replace(/\n/g, '\n    ')}`).join('\n'))
    .join('\n');
}

/**
 * Writes a screenshot for people to look at: <build>/screenshots/<family>/<name>.png,
 * and audits the screen (WCAG 2.1 A and AA): any violation fails the test. A family's
 * shot of what lies on another family's screen audits its own parts (`audit`: CSS
 * selectors). `TAVLO_AUDIT=report` only prints what it finds (to survey).
 */
export async function screenshot(page: Page, family: string, name: string, o: { audit?: string[] } = {}): Promise<void> {
  const dir = join(SHOTS, family);
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
  const found = await audit(page, o.audit);
  if (found.length === 0) return;
  const text = `accessibility audit of ${family}/${name}:\n${auditText(found)}`;
  if (process.env.TAVLO_AUDIT === 'report') {
    console.log(text);
    return;
  }
  throw new Error(text);
}

interface Fixtures {
  /** A fresh hub with the LAN listener off, stopped after the test. */
  hub: Hub;
  /** Hubs the test makes itself (with LAN, or a second one); all stopped after the test. */
  makeHub: (o?: { lan?: boolean; dataDir?: string }) => Promise<Hub>;
}

export const test = base.extend<Fixtures>({
  makeHub: async ({}, use) => {
    const made: Hub[] = [];
    const dirs: string[] = [];
    await use(async (o = {}) => {
      const dir = o.dataDir ?? mkdtempSync(join(tmpdir(), 'tavlo-web-'));
      if (!o.dataDir) dirs.push(dir);
      const h = new Hub(dir, !!o.lan);
      made.push(h);
      await h.start();
      return h;
    });
    await Promise.all(made.map((h) => h.stop()));
    for (const d of dirs) rmSync(d, { recursive: true, force: true });
  },
  hub: async ({ makeHub }, use) => {
    await use(await makeHub());
  },
  // Torn down before the hubs stop: a page still asking its hub when the test
  // ends must not fail the test through a route handler whose hub is gone.
  page: async ({ page, makeHub: _ }, use) => {
    await use(page);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  },
});

export { expect };
