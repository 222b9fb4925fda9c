// Start routing: what this machine is, where the hub is, whether the
// restaurant is set up, what this device is, and who was signed in.
import { signal } from '@preact/signals';
import { api } from './api';
import { AppError, toAppError } from './errors';
import { errorText } from './i18n';
import { startRealtime } from './realtime';
import { inShell, logError, shell } from './shell';
import { device, endpoint, machine, place, restoreSession, session } from './state';
import type { Device, SessionInfo, SetupStatus } from './types';

export type Phase =
  | { name: 'starting' }
  | { name: 'no-shell' }
  | { name: 'role' }
  | { name: 'waiting' }
  | { name: 'failed'; text: string }
  | { name: 'setup' }
  | { name: 'table' }
  | { name: 'kds' }
  | { name: 'area' }
  | { name: 'ready' };

export const phase = signal<Phase>({ name: 'starting' });

/** The page of an area window is "area" (the last path segment). */
export function isAreaPage(): boolean {
  const last = location.pathname.split('/').filter(Boolean).pop() ?? '';
  return last === 'area' || last === 'area.html';
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Reads until the hub answers; the banner tells people meanwhile. */
async function patiently<T>(read: () => Promise<T>): Promise<T> {
  let wait = 2000;
  for (;;) {
    try {
      return await read();
    } catch (e) {
      const err = toAppError(e);
      if (err.code !== 'hub_unreachable') throw err;
      await sleep(wait);
      wait = Math.min(wait * 2, 30_000);
    }
  }
}

/** A failed start in our words when its code has them; else the failure's own text, for support. */
const failure = (err: AppError) => (err.code === 'internal' ? err.message : errorText(err));

export async function start(): Promise<void> {
  phase.value = { name: 'starting' };
  if (!inShell()) {
    phase.value = { name: 'no-shell' };
    return;
  }
  try {
    machine.value = await shell.getDevice();
  } catch (e) {
    logError('start: get_device', e);
    phase.value = { name: 'failed', text: failure(toAppError(e)) };
    return;
  }
  if (machine.value.role === 'unset' && !isAreaPage()) {
    phase.value = { name: 'role' };
    return;
  }
  await connect();
}

/** After a role was chosen (or on every later start): wait for the endpoint and route. */
export async function connect(): Promise<void> {
  phase.value = { name: 'waiting' };
  try {
    endpoint.value = await shell.getHubEndpoint();
    machine.value = await shell.getDevice();
  } catch (e) {
    phase.value = { name: 'failed', text: failure(toAppError(e)) };
    return;
  }
  try {
    const [setup, me] = await patiently(() =>
      Promise.all([api.get<SetupStatus>('/setup'), api.get<Device | null>('/devices/me')]),
    );
    place.value = setup.location;
    device.value = me;
    startRealtime();
    if (isAreaPage()) {
      phase.value = { name: 'area' };
      return;
    }
    if (me?.kind === 'kds') {
      phase.value = { name: 'kds' };
      return;
    }
    if (me?.kind === 'table') {
      phase.value = { name: 'table' };
      return;
    }
    if (!setup.completed) {
      phase.value = { name: 'setup' };
      return;
    }
    await resumeSession();
    phase.value = { name: 'ready' };
  } catch (e) {
    const err = e instanceof AppError ? e : toAppError(e);
    logError('start', err);
    phase.value = { name: 'failed', text: failure(err) };
  }
}

/** A window that reloads keeps its session while the hub still knows it. */
async function resumeSession(): Promise<void> {
  const kept = restoreSession();
  if (!kept) return;
  try {
    const info = await api.get<SessionInfo>('/sessions/current', undefined, { staffSession: kept.token });
    session.value = { ...kept, staff: info.staff, permissions: info.permissions };
  } catch {
    session.value = null;
  }
}

/** Setup finished: the restaurant exists and the lock screen comes next. */
export function setupDone(location: NonNullable<typeof place.value>): void {
  place.value = location;
  phase.value = { name: 'ready' };
}
