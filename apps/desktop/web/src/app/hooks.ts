import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { AppError, toAppError } from './errors';
import { onReconnect, useLive, type HubEvent } from './realtime';


export interface Loaded<T> {
  data: T | undefined;
  error: AppError | null;
  loading: boolean;
  reload: () => void;
}

const noop = () => undefined;

export interface LoadOptions {
  /** Load again on events of these topics of the feed (and on a resync or a reconnection). */
  live?: string[];
  /** Only the events that concern it. */
  filter?: (e: HubEvent) => boolean;
}

/**
 * The one loader: runs `load` when the deps change and on reload(); keeps the
 * last data while reloading, so a screen never blanks while it refreshes. A
 * failed load runs again when the hub answers again, and its error goes with
 * the next answer. With `live`, it follows the feed too.
 */
export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = [], o: LoadOptions = {}): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<AppError | null>(null);
  const [loading, setLoading] = useState(true);
  const run = useRef(0);
  const fn = useRef(load);
  fn.current = load;
  const reload = useCallback(() => {
    const mine = ++run.current;
    setLoading(true);
    fn.current().then(
      (d) => {
        if (mine !== run.current) return;
        setData(d);
        setError(null);
        setLoading(false);
      },
      (e) => {
        if (mine !== run.current) return;
        setError(toAppError(e));
        setLoading(false);
      },
    );
  }, []);
  useEffect(reload, deps);
  useLive(o.live ?? [], o.live ? reload : noop, o.filter);
  const failed = useRef(false);
  failed.current = error !== null;
  useEffect(() => onReconnect(() => failed.current && reload()), []);
  return { data, error, loading, reload };
}

/** The current time, ticking every `ms` (for ages and countdowns). */
export function useNow(ms = 1000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

/** One page of a list and where the next one starts: `next` is null when the hub said there is no more. */
export interface Page<T, C> {
  rows: T[];
  next: C | null;
}

export interface Paged<T> {
  rows: T[];
  busy: boolean;
  error: AppError | null;
  reload: () => void;
  /** The next page, while the hub says there is one. */
  more: { busy: boolean; onMore: () => void } | null;
}

/**
 * The loader of a list read a page at a time: the first page when the deps
 * change (an answer for the deps before is dropped), the next page from the
 * cursor of the last answer. Whether there is more is the hub's word, never
 * guessed from the size of a page.
 */
export function usePaged<T, C>(load: (cursor: C | undefined) => Promise<Page<T, C>>, deps: unknown[] = []): Paged<T> {
  const [rows, setRows] = useState<T[]>([]);
  const [next, setNext] = useState<C | null>(null);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<AppError | null>(null);
  const fn = useRef(load);
  fn.current = load;
  // each first page starts a generation; a later page belongs to the one it continues
  const generation = useRef(0);
  const pending = useRef(0);
  const run = useCallback((cursor: C | undefined) => {
    const gen = cursor === undefined ? ++generation.current : generation.current;
    const mine = ++pending.current;
    setBusy(true);
    setError(null);
    fn.current(cursor).then(
      (page) => {
        if (gen !== generation.current) return;
        setRows((old) => (cursor === undefined ? page.rows : [...old, ...page.rows]));
        setNext(() => page.next);
        if (mine === pending.current) setBusy(false);
      },
      (e) => {
        if (gen !== generation.current) return;
        setError(toAppError(e));
        if (mine === pending.current) setBusy(false);
      },
    );
  }, []);
  useEffect(() => run(undefined), deps);
  const failed = useRef(false);
  failed.current = error !== null;
  useEffect(() => onReconnect(() => failed.current && run(undefined)), []);
  return {
    rows,
    busy,
    error,
    reload: () => run(undefined),
    more: next !== null ? { busy, onMore: () => next !== null && run(next) } : null,
  };
}
