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
