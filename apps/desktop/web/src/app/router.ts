// Screens of the signed-in part register here, each with its route (a hash
// path such as "orders/:id") and, when it belongs in the top bar, its tab.
import { signal } from '@preact/signals';
import type { ComponentType } from 'preact';
import { leftScreen } from '../ui';

export interface ScreenProps {
  params: Record<string, string>;
  query: URLSearchParams;
}

export interface Screen {
  /** Hash path without the leading "#/"; ":name" parts become params. */
  path: string;
  component: ComponentType<ScreenProps>;
  /** Who may open it; the tab is hidden from others. */
  allowed?: (can: (permission: string) => boolean) => boolean;
  /** A tab in the top bar: its message key and its place (lower first). */
  tab?: { label: string; order: number };
  /** Shown instead of the screen to those `allowed` refuses (by default a general refusal). */
  refusal?: ComponentType<ScreenProps>;
}

const screens: Screen[] = [];

export function registerScreen(s: Screen): void {
  screens.push(s);
}

export function allScreens(): readonly Screen[] {
  return screens;
}

function currentHash(): string {
  return location.hash.replace(/^#\/?/, '');
}

export const route = signal<string>(currentHash());
// the toasts of a screen go with it
let lastRoute = route.peek();
route.subscribe((r) => {
  if (r === lastRoute) return;
  lastRoute = r;
  leftScreen();
});
window.addEventListener('hashchange', () => {
  route.value = currentHash();
});

export function navigate(path: string, replace = false): void {
  const hash = `#/${path.replace(/^\//, '')}`;
  if (replace) history.replaceState(null, '', hash);
  else if (location.hash !== hash) history.pushState(null, '', hash);
  route.value = currentHash();
}

export interface Match {
  screen: Screen;
  params: Record<string, string>;
  query: URLSearchParams;
}

export function match(path: string): Match | null {
  const [p, q = ''] = path.split('?');
  const parts = p.split('/').filter(Boolean);
  for (const s of screens) {
    const want = s.path.split('/').filter(Boolean);
    if (want.length !== parts.length) continue;
    const params: Record<string, string> = {};
    let ok = true;
    for (let i = 0; i < want.length; i++) {
      if (want[i].startsWith(':')) params[want[i].slice(1)] = decodeURIComponent(parts[i]);
      else if (want[i] !== parts[i]) ok = false;
    }
    if (ok) return { screen: s, params, query: new URLSearchParams(q) };
  }
  return null;
}

/** The tabs the signed-in person may use, in order. */
export function tabs(can: (p: string) => boolean): Screen[] {
  return screens
    .filter((s) => s.tab && (!s.allowed || s.allowed(can)))
    .sort((a, b) => a.tab!.order - b.tab!.order);
}

function segments(path: string): string[] {
  return path.split('?')[0].split('/').filter(Boolean);
}

/**
 * The tab the route belongs to: the matched screen's own tab, else the tab
 * whose path is the longest leading part of the route ("office/menu" lies
 * under "office").
 */
export function currentTab(path: string, mine: readonly Screen[]): Screen | undefined {
  const m = match(path);
  if (m && mine.includes(m.screen)) return m.screen;
  const parts = segments(path);
  let best: Screen | undefined;
  for (const tab of mine) {
    const want = segments(tab.path);
    if (want.length > parts.length || (best && want.length <= segments(best.path).length)) continue;
    if (want.every((w, i) => w.startsWith(':') || w === parts[i])) best = tab;
  }
  return best;
}
