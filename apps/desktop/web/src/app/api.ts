// The API client: the endpoint's bearer token, the staff session header, the
// Idempotency-Key of every POST (and of another request whose caller gives
// one), and every error as an AppError.
import answerWait from '../../../../../libs/client/answer_wait.json';
import { AppError } from './errors';
import { shell } from './shell';
import { endpoint, heardHub, hubLink, hubSigns, lockedBecause, session } from './state';

export type Query = Record<string, string | number | boolean | null | undefined>;

export interface RequestOptions {
  query?: Query;
  body?: unknown;
  /**
   * A key of the caller's own; without it the client's rule decides for a POST
   * (see keyFor), and another method goes without one. A PUT with a key is
   * answered again by the hub, made or refused, when it is sent again.
   */
  idempotencyKey?: string;
  /** A manager's one-time approval, for the retry after an overridable 403. */
  overrideToken?: string;
  /**
   * The version (ETag) of the record the change was made on: the hub refuses
   * it with 412 once another change came first. Not part of the key rule: a
   * lost answer resent on a newer version is still the same request.
   */
  ifMatch?: string;
  /** Send this staff session instead of the signed-in one (null: none). */
  staffSession?: string | null;
  /** Raw body (a photo); its content type. */
  contentType?: string;
  /** Answer the Response itself (CSV, images). */
  raw?: boolean;
}

export function newKey(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The key rule: a request the hub may have received without our hearing its
// answer (the answer was lost, or it answered 409 "request_in_progress") keeps
// its key for the identical request (same method, path and body) sent again,
// so the hub answers what it did instead of doing it twice. Every other
// request, a changed body included, gets a new key. One unanswered request is
// remembered per method and path: the last one sent.
const unanswered = new Map<string, { text: string; key: string }>();

function signature(method: string, path: string, body: unknown, o: RequestOptions): { slot: string; text: string } {
  const sent = o.contentType ? `raw:${o.contentType}` : JSON.stringify(body ?? {});
  return { slot: `${method} ${path}`, text: `${sent}\u0000${o.overrideToken ?? ''}` };
}

/** The key the rule gives this request now. */
export function keyFor(method: string, path: string, body?: unknown, o: RequestOptions = {}): string {
  const { slot, text } = signature(method, path, body, o);
  const kept = unanswered.get(slot);
  return kept && kept.text === text ? kept.key : newKey();
}

/** Whether a failure leaves it open whether the hub did the request. */
export function isUnanswered(e: unknown): boolean {
  // anything else (an answer that did not parse) came after the hub answered
  if (!(e instanceof AppError)) return false;
  if (e.status === 0) return true;
  return e.code === 'request_in_progress' || (e.code === 'hub_unreachable' && (e.status === 502 || e.status === 503 || e.status === 504));
}

/** Called when the hub refuses the session: the frame locks the screen. */
let onSessionEnded: () => void = () => {
  lockedBecause.value = 'ended';
  session.value = null;
};
export function setSessionEndedHandler(fn: () => void): void {
  onSessionEnded = fn;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * How long an answer is waited for before the request counts as unanswered:
 * the station's proxy waits as long for the hub (one value, in the file both
 * read), and the hub's slowest press fits in it.
 */
export const ANSWER_WAIT_MS: number = answerWait.answerWaitMs;
/** An answer that did not come within the wait: the hub may have done the request. */
const notInTime = () => new AppError('hub_unreachable', "The main POS did not answer in time", 0);

function buildUrl(base: string, path: string, query?: Query): string {
  let url = base.replace(/\/$/, '') + path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.set(k, String(v));
    const s = q.toString();
    if (s) url += `?${s}`;
  }
  return url;
}

/** The hub's error body: {"error": {code, message, details}}. */
function errorBody(text: string): { code: string; message: string; details: Record<string, unknown> } | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  const inner = parsed && typeof parsed === 'object' ? (parsed as { error?: unknown }).error : undefined;
  if (!inner || typeof inner !== 'object') return null;
  const o = inner as { code?: unknown; message?: unknown; details?: unknown };
  if (typeof o.code !== 'string') return null;
  return {
    code: o.code,
    message: typeof o.message === 'string' ? o.message : '',
    details: o.details && typeof o.details === 'object' ? (o.details as Record<string, unknown>) : {},
  };
}

async function errorFrom(res: Response): Promise<AppError> {
  const text = await res.text().catch(() => '');
  const body = errorBody(text);
  if (body) return new AppError(body.code, body.message, res.status, body.details);
  // Not the error object: the server's own plain-text rejection.
  const code = res.status === 400 ? 'bad_request' : res.status === 413 ? 'payload_too_large' : 'internal';
  return new AppError(code, text.trim() || `HTTP ${res.status}`, res.status);
}

async function refreshEndpoint(): Promise<boolean> {
  try {
    const e = await shell.getHubEndpoint();
    const old = endpoint.value;
    endpoint.value = e;
    return !old || old.url !== e.url || old.token !== e.token;
  } catch {
    return false;
  }
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  // a POST always goes with a key; another method with its caller's own only
  if (method !== 'POST' && !opts.idempotencyKey) return send<T>(method, path, opts, undefined);
  const { slot, text } = signature(method, path, opts.body, opts);
  const key = opts.idempotencyKey ?? keyFor(method, path, opts.body, opts);
  try {
    const answer = await send<T>(method, path, opts, key);
    if (unanswered.get(slot)?.key === key) unanswered.delete(slot);
    return answer;
  } catch (e) {
    if (isUnanswered(e)) unanswered.set(slot, { text, key });
    else if (unanswered.get(slot)?.key === key) unanswered.delete(slot);
    throw e;
  }
}

async function send<T>(method: string, path: string, opts: RequestOptions, key: string | undefined): Promise<T> {
  let refreshed = false;
  for (let attempt = 0; ; attempt++) {
    const ep = endpoint.value;
    if (!ep) throw new AppError('hub_unreachable', 'No hub endpoint yet');
    const headers: Record<string, string> = { authorization: `Bearer ${ep.token}` };
    const staff = opts.staffSession !== undefined ? opts.staffSession : session.value?.token ?? null;
    if (staff) headers['x-staff-session'] = staff;
    if (key) headers['idempotency-key'] = key;
    if (opts.overrideToken) headers['x-override-token'] = opts.overrideToken;
    if (opts.ifMatch) headers['if-match'] = opts.ifMatch;
    let body: BodyInit | undefined;
    if (opts.contentType) {
      headers['content-type'] = opts.contentType;
      body = opts.body as BodyInit;
    } else if (opts.body !== undefined) {
      headers['content-type'] = 'application/json';
      body = JSON.stringify(opts.body);
    } else if (method === 'POST' || method === 'PUT' || method === 'PATCH') {
      headers['content-type'] = 'application/json';
      body = '{}';
    }

    let res: Response;
    // a failure says the hub is away only when nothing was heard from it since this went
    const asked = hubSigns();
    const away = () => { if (hubSigns() === asked) hubLink.value = 'unreachable'; };
    const waited = new AbortController();
    const timer = setTimeout(() => waited.abort(), ANSWER_WAIT_MS);
    try {
      res = await fetch(buildUrl(ep.url, path, opts.query), { method, headers, body, signal: waited.signal });
    } catch {
      clearTimeout(timer);
      // Past the wait the caller hears at once that nobody knows yet; it asks again itself.
      if (waited.signal.aborted) {
        away();
        throw notInTime();
      }
      // The answer was lost or the hub is down: the identical request may go again,
      // but not a versioned change without a key, whose resend would meet its own
      // change as another's: its caller resends it and tells whether it was made.
      if (attempt < 2 && !(opts.ifMatch && !key)) {
        await sleep(300 * (attempt + 1));
        if (await refreshEndpoint()) continue;
        continue;
      }
      away();
      throw new AppError('hub_unreachable', "Can't reach the main POS", 0);
    }

    if (res.ok) {
      hubLink.value = 'ok';
      if (opts.raw) {
        clearTimeout(timer);
        heardHub();
        return res as unknown as T;
      }
      if (res.status === 204) {
        clearTimeout(timer);
        heardHub();
        return undefined as T;
      }
      // the body too comes within the wait
      const text = await res.text().finally(() => clearTimeout(timer)).catch(() => {
        away();
        throw notInTime();
      });
      heardHub();
      return (text ? JSON.parse(text) : undefined) as T;
    }

    const err = await errorFrom(res).finally(() => clearTimeout(timer));
    // the station's proxy answers for a hub it could not reach or whose answer it lost
    if (err.code === 'hub_unreachable' && (res.status === 502 || res.status === 503 || res.status === 504)) {
      // a read told late of a lost answer, by a link that has answered since: read again, now
      // (a write's lost answer is its caller's to settle: it says so and asks again itself)
      if (method === 'GET' && hubSigns() !== asked && attempt < 2) continue;
      away();
    } else if (err.code === 'hub_certificate_changed') hubLink.value = 'certificate';
    else {
      heardHub();
      hubLink.value = 'ok';
    }

    if (err.code === 'request_in_progress' && attempt < 5) {
      await sleep(400 * (attempt + 1));
      continue;
    }
    // The hub (or the station's proxy) restarted with a new token.
    if (res.status === 401 && err.code === 'unauthorized' && !refreshed) {
      refreshed = true;
      if (await refreshEndpoint()) continue;
    }
    if (res.status === 401 && err.code === 'staff_session_required' && staff && staff === session.value?.token) {
      onSessionEnded();
    }
    throw err;
  }
}

export const api = {
  get: <T>(path: string, query?: Query, o: RequestOptions = {}) => request<T>('GET', path, { ...o, query }),
  post: <T>(path: string, body?: unknown, o: RequestOptions = {}) => request<T>('POST', path, { ...o, body }),
  put: <T>(path: string, body?: unknown, o: RequestOptions = {}) => request<T>('PUT', path, { ...o, body }),
  patch: <T>(path: string, body?: unknown, o: RequestOptions = {}) => request<T>('PATCH', path, { ...o, body }),
  del: <T = void>(path: string, o: RequestOptions = {}) => request<T>('DELETE', path, o),
};

const photoCache = new Map<string, Promise<string>>();
/** A product photo as a blob: URL, fetched with the bearer header and kept by its URL. */
export function photo(photoUrl: string): Promise<string> {
  let p = photoCache.get(photoUrl);
  if (!p) {
    const path = photoUrl.replace(/^\/api\/v1/, '');
    p = request<Response>('GET', path, { raw: true })
      .then((r) => r.blob())
      .then((b) => URL.createObjectURL(b));
    p.catch(() => photoCache.delete(photoUrl));
    photoCache.set(photoUrl, p);
  }
  return p;
}
