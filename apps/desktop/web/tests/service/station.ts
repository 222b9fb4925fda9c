// A paired register without a window: the desktop application in the station
// role (`tavlo --headless`), paired through its own `join` command, serving
// its local proxy to the hub as a real register does.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { ShellStub, type Hub, type Person, type Restaurant } from '../harness';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../../../..');
export const TAVLO_BIN = process.env.TAVLO_BIN || join(repo, 'build/dev/apps/desktop/shell/tavlo');
const run = promisify(execFile);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function env(): NodeJS.ProcessEnv {
  const e: NodeJS.ProcessEnv = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', TZDIR: '/usr/share/zoneinfo' };
  delete e.DISPLAY;
  delete e.WAYLAND_DISPLAY;
  return e;
}

export class Station {
  url = '';
  token = '';
  private proc: ChildProcess | null = null;
  private log = '';

  private constructor(readonly dir: string) {}

  /** Pairs a new register with the hub's LAN listener (or `address` that leads to it), with a code the owner asked for, and starts it. */
  static async pair(hub: Hub, r: Restaurant, name: string, address = `127.0.0.1:${hub.lanPort}`): Promise<Station> {
    if (!existsSync(TAVLO_BIN)) throw new Error(`no desktop application at ${TAVLO_BIN}: build the tavlo target`);
    const s = new Station(mkdtempSync(join(tmpdir(), 'tavlo-station-')));
    const { code } = await hub.ok('POST', '/devices/pairing-code', undefined, { session: r.owner.session });
    const { fingerprint } = await hub.ok('GET', '/health');
    await run(TAVLO_BIN, ['--data-dir', s.dir, '--headless', 'join', address, code, name, 'register', fingerprint], { env: env() });
    await s.start();
    return s;
  }

  /** Runs the register; it is serving once it has published its local endpoint. */
  async start(): Promise<void> {
    const file = join(this.dir, 'hub-endpoint.json');
    const proc = spawn(TAVLO_BIN, ['--data-dir', this.dir, '--headless'], { stdio: ['ignore', 'pipe', 'pipe'], env: env() });
    this.proc = proc;
    proc.stdout!.on('data', (d) => (this.log += d));
    proc.stderr!.on('data', (d) => (this.log += d));
    for (const deadline = Date.now() + 30_000; !existsSync(file); await sleep(50)) {
      if (proc.exitCode !== null) throw new Error(`tavlo exited: ${this.log}`);
      if (Date.now() > deadline) throw new Error(`tavlo did not start: ${this.log}`);
    }
    const ep = JSON.parse(readFileSync(file, 'utf8'));
    this.url = ep.url;
    this.token = ep.token;
  }

  /** Stops the register and removes its folder. */
  async remove(): Promise<void> {
    const p = this.proc;
    this.proc = null;
    if (p && p.exitCode === null) {
      const done = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      await Promise.race([done, sleep(10_000)]);
      if (p.exitCode === null) p.kill('SIGKILL');
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** Signs a person in on this register, through its proxy. */
  async signIn(p: Person): Promise<{ token: string; staff: unknown; expiresAt: number }> {
    const res = await fetch(`${this.url}/sessions`, {
      method: 'POST',
      headers: { authorization: `Bearer ${this.token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ staffId: p.id, pin: p.pin }),
    });
    if (!res.ok) throw new Error(`sign-in on the register: ${res.status} ${await res.text()}`);
    return res.json();
  }

  /** The shell's answers on this machine: a paired device, its local endpoint. */
  shell(): ShellStub {
    const d = JSON.parse(readFileSync(join(this.dir, 'device.json'), 'utf8'));
    const device = {
      role: 'terminal', hubId: d.hubId, hubName: d.hubName ?? null, address: d.address, currentAddress: d.address,
      fingerprint: d.fingerprint, deviceId: d.deviceId, deviceName: d.deviceName,
    };
    return new ShellStub(null, { get_device: () => device, get_hub_endpoint: () => ({ url: this.url, token: this.token }) });
  }
}
