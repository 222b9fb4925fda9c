// Signing in and out, and the automatic lock after a quiet spell.
import { signal } from '@preact/signals';
import { api } from './api';
import { lockedBecause, session } from './state';
import type { NewSession } from './types';

export async function signIn(staffId: string, pin: string): Promise<void> {
  const s = await api.post<NewSession>('/sessions', { staffId, pin }, { staffSession: null });
  lockedBecause.value = null;
  session.value = { token: s.token, expiresAt: s.expiresAt, staff: s.staff, permissions: s.permissions };
}

/** Locks the screen at once; the hub is told when it can be reached. */
export function signOut(): void {
  const s = session.value;
  lockedBecause.value = null;
  session.value = null;
  if (s) api.del('/sessions/current', { staffSession: s.token }).catch(() => {});
}

const LOCK_KEY = 'tavlo.autoLockMinutes';
export const LOCK_CHOICES = [0, 1, 2, 3, 5, 10, 15, 30];

function readLockMinutes(): number {
  try {
    const v = localStorage.getItem(LOCK_KEY);
    if (v === null) return 3;
    const n = Number(v);
    return Number.isFinite(n) && n >= 0 ? n : 3;
  } catch {
    return 3;
  }
}

/** Minutes without input before the screen locks itself; 0 = never. Kept per device. */
export const autoLockMinutes = signal<number>(readLockMinutes());
export function setAutoLockMinutes(n: number): void {
  autoLockMinutes.value = n;
  try {
    localStorage.setItem(LOCK_KEY, String(n));
  } catch {
    // kept for this run only
  }
}

let lastInput = Date.now();
const mark = () => {
  lastInput = Date.now();
};
for (const ev of ['pointerdown', 'keydown', 'wheel', 'touchstart']) {
  window.addEventListener(ev, mark, { capture: true, passive: true });
}

/** Starts watching for quiet; answers the function that stops it. */
export function watchIdle(): () => void {
  lastInput = Date.now();
  const timer = setInterval(() => {
    const minutes = autoLockMinutes.value;
    if (minutes > 0 && session.value && Date.now() - lastInput >= minutes * 60_000) signOut();
  }, 1000);
  return () => clearInterval(timer);
}
