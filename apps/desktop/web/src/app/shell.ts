// The bridge to the desktop shell's commands. The shell injects
// window.tavlo.invoke; its answers reject with a {code, message} object or a
// plain string, both turned into AppError here.
import { AppError, toAppError } from './errors';

declare global {
  interface Window {
    tavlo?: { invoke(name: string, args?: Record<string, unknown>): Promise<unknown> };
  }
}

export function inShell(): boolean {
  return typeof window.tavlo?.invoke === 'function';
}

export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.tavlo;
  if (!bridge || typeof bridge.invoke !== 'function') {
    throw new AppError('no_shell', 'This screen runs inside the tavlo application.');
  }
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (e) {
    throw toAppError(e);
  }
}

export interface HubEndpoint {
  url: string;
  token: string;
}

/** A station whose saved pairing was found damaged or cut off: what is known of its hub. */
export interface PairAgain {
  hubName: string | null;
  address: string | null;
  deviceName: string | null;
}

export type DeviceInfo =
  | { role: 'unset'; pairAgain?: PairAgain }
  | { role: 'hub' }
  | {
      role: 'terminal';
      hubId: string;
      hubName: string | null;
      address: string;
      currentAddress: string | null;
      fingerprint: string;
      deviceId: string;
      deviceName: string;
    };

export interface FoundHub {
  id: string;
  name: string;
  addresses: string[];
  port: number;
  fingerprint: string;
  api: number;
}

export interface HubIdentity {
  hubId: string;
  name: string | null;
  fingerprint: string;
  api: number;
}

export const shell = {
  getHubEndpoint: () => invoke<HubEndpoint>('get_hub_endpoint'),
  getDevice: () => invoke<DeviceInfo>('get_device'),
  becomeHub: () => invoke<null>('become_hub'),
  discoverHubs: () => invoke<FoundHub[]>('discover_hubs'),
  probeHub: (address: string, fingerprint: string | null) =>
    invoke<HubIdentity>('probe_hub', { address, fingerprint }),
  joinHub: (a: { address: string; fingerprint: string; code: string; name: string; kind: string }) =>
    invoke<null>('join_hub', a),
  leaveHub: () => invoke<never>('leave_hub'),
  restartApp: () => invoke<never>('restart_app'),
  openAreaWindow: (stationId: string | null, title: string, handoff: string) =>
    invoke<null>('open_area_window', { stationId, title, handoff }),
  takeAreaHandoff: () => invoke<string | null>('take_area_handoff'),
  firewallStatus: () => invoke<{ platform: string; state: string; [k: string]: unknown }>('firewall_status'),
  fixFirewall: () => invoke<{ platform: string; state: string; [k: string]: unknown }>('fix_firewall'),
};

/** Writes what the interface could not handle into the application's log. */
export function logError(context: string, e: unknown): void {
  const err = e instanceof Error ? e : new Error(String(e));
  const message = `${err.name}: ${err.message}${err.stack ? `\n${err.stack}` : ''}`;
  if (!inShell()) {
    console.error(context, message);
    return;
  }
  invoke('log_error', { context, message }).catch(() => {});
}
