// What every screen shares: where the hub is, what this machine is, the
// restaurant and the person signed in.
import { computed, effect, signal } from '@preact/signals';
import { formats, locale, systemLocale } from './i18n';
import type { DeviceInfo, HubEndpoint } from './shell';
import type { Device, Location, NewSession } from './types';

export const endpoint = signal<HubEndpoint | null>(null);
/** The shell's answer of get_device: unset, hub or terminal (a station). */
export const machine = signal<DeviceInfo | null>(null);
/** The hub's record of this device (GET /devices/me); null on the hub's own window. */
export const device = signal<Device | null>(null);
export const place = signal<Location | null>(null);

export interface Session {
  token: string;
  expiresAt: number;
  staff: NewSession['staff'];
  permissions: string[];
}
export const session = signal<Session | null>(null);
/** Why the screen locked by itself, for the lock screen to say; null for a lock someone asked for. */
export const lockedBecause = signal<'ended' | null>(null);

/** How the hub answers: the banner shows when it does not. */
export type HubLink = 'ok' | 'unreachable' | 'certificate';
export const hubLink = signal<HubLink>('ok');

// Every answer of the hub and every frame of its feed counts here. A request
// that fails after the hub has been heard since it was sent (an answer lost in
// an outage that is over, a connection the link's return then broke) says
// nothing of the link now: only a failure with no word from the hub since says
// it cannot be reached.
let signs = 0;
export const heardHub = (): void => void signs++;
/** The count of signs of the hub so far: taken when a request goes, compared when it fails. */
export const hubSigns = (): number => signs;

export const isStation = computed(() => machine.value?.role === 'terminal');
export const isKitchenDevice = computed(() => device.value?.kind === 'kds');

/** Whether the signed-in person holds `permission`. */
export function can(permission: string): boolean {
  return session.value?.permissions.includes(permission) ?? false;
}

// The location decides language, currency and time zone.
effect(() => {
  const p = place.value;
  if (!p) {
    locale.value = systemLocale();
    return;
  }
  locale.value = p.locale === 'en' ? 'en' : 'es';
  formats.value = { currency: p.currency, currencyDigits: p.currencyDigits, timezone: p.timezone };
});
effect(() => {
  document.documentElement.lang = locale.value;
});

// A window keeps its session across a reload; closing the window forgets it.
const SESSION_KEY = 'tavlo.session';
export function restoreSession(): Session | null {
  try {
    const raw = sessionStorage.getItem(SESSION_KEY);
    if (!raw) return null;
    const s = JSON.parse(raw) as Session;
    return s.expiresAt > Date.now() ? s : null;
  } catch {
    return null;
  }
}
// Written on every change after start; the first run must not drop what restoreSession will read.
let firstRun = true;
effect(() => {
  const s = session.value;
  if (firstRun) {
    firstRun = false;
    return;
  }
  try {
    if (s) sessionStorage.setItem(SESSION_KEY, JSON.stringify(s));
    else sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // storage refused: the session lives in memory only
  }
});
