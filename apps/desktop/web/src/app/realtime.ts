// One WebSocket to the hub per window: hello with the endpoint's token and the
// last seq handled, a ping every 8 s whose pong must come within 5 s (a cable
// pulled or a switch that drops every packet closes nothing: only the silence
// tells), reconnection with a wait growing from 1 s to 2 s, so that a window is
// live again within a couple of seconds of the link's return however long it
// was away. Screens listen by
// topic; "resync" asks them to reload.
import { computed, signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { shell } from './shell';
import { endpoint, heardHub, hubLink } from './state';

export interface HubEvent {
  seq: number;
  event: string;
  entity: string;
  id: string;
  topic: string;
  data?: unknown;
  alert?: unknown;
}

export type LiveState = 'connecting' | 'live' | 'down';
// the feed's own state
const feed = signal<LiveState>('connecting');
/**
 * The one connection state every screen shows: down when the feed is, and
 * when a request has just found the hub unreachable, whatever the feed thinks.
 */
export const liveState = computed<LiveState>(() => (hubLink.value === 'unreachable' ? 'down' : feed.value));

type Listener = (e: HubEvent) => void;
const listeners = new Set<{ topic: string; fn: Listener }>();
const resyncListeners = new Set<() => void>();

let socket: WebSocket | null = null;
let since: number | null = null;
let wait = 1000;
let pingTimer: ReturnType<typeof setInterval> | undefined;
let pongTimer: ReturnType<typeof setTimeout> | undefined;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let stopped = true;

export const PING_MS = 8_000;
/** How long a ping waits for its pong (or any frame) before the feed counts as lost. */
export const PONG_MS = 5_000;
const HELLO_MS = 10_000;
const MAX_WAIT = 2_000;

function wsUrl(httpUrl: string): string {
  return httpUrl.replace(/^http/, 'ws').replace(/\/$/, '') + '/ws';
}

function dispatch(e: HubEvent): void {
  for (const l of listeners) {
    if (l.topic === '*' || l.topic === e.topic) {
      try {
        l.fn(e);
      } catch (err) {
        console.error(err);
      }
    }
  }
}

function resync(): void {
  for (const fn of resyncListeners) fn();
}

function schedule(): void {
  if (stopped) return;
  feed.value = 'down';
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => {
    retryTimer = undefined;
    void open(true);
  }, wait);
  wait = Math.min(wait * 2, MAX_WAIT);
}

async function open(again: boolean): Promise<void> {
  if (stopped) return;
  if (again) {
    // The hub may have restarted with another address or token.
    try {
      endpoint.value = await shell.getHubEndpoint();
    } catch {
      // keep the endpoint we have
    }
  }
  const ep = endpoint.value;
  if (!ep) return schedule();
  if (feed.value !== 'down') feed.value = 'connecting';
  let ws: WebSocket;
  try {
    ws = new WebSocket(wsUrl(ep.url));
  } catch {
    return schedule();
  }
  socket = ws;
  let welcomed = false;
  // no answer to a ping: the link is gone though nothing closed it
  const silent = () => {
    clearTimeout(pongTimer);
    pongTimer = undefined;
    clearTimeout(helloTimer);
    if (socket !== ws) return;
    ws.onclose = null;
    ws.onmessage = null;
    try {
      ws.close();
    } catch {
      // already closing
    }
    socket = null;
    clearInterval(pingTimer);
    schedule();
  };
  // a connection that never gets its welcome is as lost as a silent one
  const helloTimer = setTimeout(silent, HELLO_MS);
  ws.onopen = () => {
    ws.send(JSON.stringify({ type: 'hello', token: ep.token, since }));
  };
  ws.onmessage = (m) => {
    // any frame is a sign of life
    clearTimeout(pongTimer);
    pongTimer = undefined;
    heardHub();
    let frame: Record<string, unknown>;
    try {
      frame = JSON.parse(String(m.data));
    } catch {
      return;
    }
    switch (frame.type) {
      case 'welcome': {
        welcomed = true;
        clearTimeout(helloTimer);
        wait = 1000;
        feed.value = 'live';
        // the link answers: an outage said by a failed request is over
        if (hubLink.peek() === 'unreachable') hubLink.value = 'ok';
        if (since === null) since = Number(frame.seq);
        clearInterval(pingTimer);
        pingTimer = setInterval(() => {
          if (ws.readyState !== WebSocket.OPEN) return;
          ws.send('{"type":"ping"}');
          if (pongTimer === undefined) pongTimer = setTimeout(silent, PONG_MS);
        }, PING_MS);
        // The feed starts at the moment it subscribed: a screen that loaded
        // before then may have missed a change, so it loads once more. After a
        // reconnection the hub replays what was missed, and screens reload too.
        reconnected();
        break;
      }
      case 'event': {
        const e = frame as unknown as HubEvent;
        if (typeof e.seq === 'number') since = e.seq;
        dispatch(e);
        break;
      }
      case 'resync':
        resync();
        break;
      default:
        break;
    }
  };
  ws.onclose = () => {
    clearTimeout(helloTimer);
    clearInterval(pingTimer);
    clearTimeout(pongTimer);
    pongTimer = undefined;
    if (socket === ws) socket = null;
    if (!welcomed && feed.value === 'live') feed.value = 'down';
    schedule();
  };
}

const reconnectListeners = new Set<() => void>();
function reconnected(): void {
  for (const fn of reconnectListeners) fn();
}

// When the hub answers again after a spell away, what failed to load meanwhile loads now.
let lastLink = hubLink.peek();
hubLink.subscribe((v) => {
  if (v === 'ok' && lastLink !== 'ok') {
    reconnected();
    // The feed may be waiting out a long back-off: the hub is back, so try now.
    if (!stopped && retryTimer !== undefined) {
      clearTimeout(retryTimer);
      retryTimer = undefined;
      wait = 1000;
      void open(true);
    }
  }
  lastLink = v;
});

export function startRealtime(): void {
  if (!stopped) return;
  stopped = false;
  void open(false);
}

export function stopRealtime(): void {
  stopped = true;
  clearTimeout(retryTimer);
  retryTimer = undefined;
  clearInterval(pingTimer);
  clearTimeout(pongTimer);
  pongTimer = undefined;
  socket?.close();
  socket = null;
  feed.value = 'connecting';
}

/** Listens to one topic ("*" for all); answers the function that stops listening. */
export function onEvent(topic: string, fn: Listener): () => void {
  const entry = { topic, fn };
  listeners.add(entry);
  return () => listeners.delete(entry);
}

export function onResync(fn: () => void): () => void {
  resyncListeners.add(fn);
  return () => resyncListeners.delete(fn);
}

/** Called whenever the feed is welcomed (first time or after a reconnection). */
export function onReconnect(fn: () => void): () => void {
  reconnectListeners.add(fn);
  return () => reconnectListeners.delete(fn);
}

/**
 * The usual way for a screen to stay current: `reload` runs on every event of
 * the topics (coalesced to one run per 30 ms), on every resync, when the feed
 * is welcomed, and when the hub answers again after it was away.
 */
export function useLive(topics: string[], reload: () => void, filter?: (e: HubEvent) => boolean): void {
  const ref = useRef({ reload, filter });
  ref.current = { reload, filter };
  const key = topics.join(',');
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const kick = () => {
      clearTimeout(timer);
      timer = setTimeout(() => ref.current.reload(), 30);
    };
    const offs = topics.map((t) =>
      onEvent(t, (e) => {
        if (!ref.current.filter || ref.current.filter(e)) kick();
      }),
    );
    offs.push(onResync(() => ref.current.reload()));
    offs.push(onReconnect(kick));
    return () => {
      clearTimeout(timer);
      offs.forEach((off) => off());
    };
  }, [key]);
}
