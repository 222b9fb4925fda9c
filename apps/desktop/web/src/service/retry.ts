// The desk's one retry policy: which failures go again and how often (a
// count or a rule), a growing wait between tries, and none while the hub
// cannot be reached: a run whose rule says the link is down pauses, says
// so, and goes on by itself once the feed is welcomed again (or when the
// person presses again, which starts a run of its own and ends this one).
import { onReconnect } from '../app';

export interface Policy {
  /** tries after the first: how many, or whether after the n-th failure (n from 1) */
  retry: number | ((n: number, e: unknown) => boolean);
  /** the wait before the try after the n-th failure */
  delay?: (n: number, e: unknown) => number;
  /** whether the try after the n-th failure waits for the link to return instead */
  pause?: (n: number, e: unknown) => boolean;
  /** the run paused (`e` is why) and went on again */
  onPause?: (e: unknown) => void;
  onResume?: () => void;
}

/** A run ended by another press, or by the screen it belonged to going away. */
export class Ended extends Error {}

/** The runs now waiting for the link, resumed when the feed is welcomed again. */
const waiting = new Set<() => void>();
onReconnect(() => { for (const go of [...waiting]) go(); });

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export interface Run<T> {
  promise: Promise<T>;
  /** ends the run: its promise rejects with `Ended`, nothing more is sent */
  end(): void;
  readonly paused: boolean;
}

/** Runs `fn` (given the try's number and the last failure) under the policy. */
export function retryer<T>(fn: (n: number, last: unknown) => Promise<T>, p: Policy): Run<T> {
  let ended = false;
  let paused = false;
  let wake: (() => void) | null = null;
  const again = (n: number, e: unknown) => (typeof p.retry === 'number' ? n <= p.retry : p.retry(n, e));
  const run: Run<T> = {
    promise: (async () => {
      let last: unknown = null;
      for (let n = 0; ; n++) {
        if (ended) throw new Ended();
        try {
          return await fn(n, last);
        } catch (e) {
          if (ended) throw new Ended();
          if (!again(n + 1, e)) throw e;
          last = e;
          if (p.pause?.(n + 1, e)) {
            paused = true;
            p.onPause?.(e);
            await new Promise<void>((ok) => { wake = ok; waiting.add(ok); });
            waiting.delete(wake!);
            wake = null;
            paused = false;
            if (ended) throw new Ended();
            p.onResume?.();
          } else {
            const ms = p.delay?.(n + 1, e) ?? 0;
            if (ms > 0) await sleep(ms);
          }
        }
      }
    })(),
    end() {
      ended = true;
      if (wake) { waiting.delete(wake); wake(); }
    },
    get paused() { return paused; },
  };
  run.promise.catch(() => undefined);
  return run;
}
