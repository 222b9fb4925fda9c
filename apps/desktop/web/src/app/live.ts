// Data that several screens show, held once per page: one fetch, one copy
// that every screen reads, refreshed when the feed reports a change of its
// topics and after a resync or a reconnection, and let go once no screen
// holds it any more: no longer followed, so the next screen to ask fetches it
// afresh, and shows the copy it had meanwhile (and when that fetch fails).
import { signal, type Signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { AppError, toAppError } from './errors';
import type { Loaded } from './hooks';
import { onEvent, onReconnect, onResync, type HubEvent } from './realtime';
import { session } from './state';

export interface SharedState<T> {
  data: T | undefined;
  error: AppError | null;
  loading: boolean;
}

export interface Shared<T> {
  readonly name: string;
  /** The live copy; read `.value` in a component to follow it. */
  readonly state: Signal<SharedState<T>>;
  /** In a component: the live copy, held while the component is mounted. */
  use(): Loaded<T>;
  /** Outside components: keep the copy live until the answered function is called. */
  hold(): () => void;
  /** The copy when there is one, else one fetch (shared with whoever else asks now). */
  get(): Promise<T>;
  /** Fetches again now (after a save of this screen: the feed will tell the others). */
  refresh(): Promise<T>;
  /** The copy as it is, without fetching. */
  peek(): T | undefined;
  /** Puts a fresher answer of the hub in place (a save that answers the whole record). */
  set(data: T): void;
}

export interface SharedOptions {
  /** The feed's topics whose events change this data. */
  topics: string[];
  /** Only the events of the topics that concern it. */
  filter?: (e: HubEvent) => boolean;
  /** Events in a burst become one fetch. */
  debounceMs?: number;
  /** How long the copy outlives its last holder (a screen replacing another that shows it too). */
  keepMs?: number;
  /** Fetched with no one signed in (the lock screen's list of staff). */
  anyone?: boolean;
}

// Each one's way to forget what it holds (and fetch again if a screen shows it): told whether someone is signed in.
const resets: ((signedIn: boolean) => void)[] = [];

export function shared<T>(name: string, fetch: () => Promise<T>, o: SharedOptions): Shared<T> {
  const debounce = o.debounceMs ?? 40;
  const keep = o.keepMs ?? 2000;
  const state = signal<SharedState<T>>({ data: undefined, error: null, loading: false });
  let holders = 0;
  let offs: (() => void)[] = [];
  let dropTimer: ReturnType<typeof setTimeout> | undefined;
  let kickTimer: ReturnType<typeof setTimeout> | undefined;
  let inFlight: Promise<T> | null = null;
  // A change reported while a fetch runs may not be in its answer: fetch once more after it.
  let again = false;
  let generation = 0;
  // the copy was let go: still shown while a new fetch runs, never answered as current
  let stale = false;

  const cancelDrop = () => {
    clearTimeout(dropTimer);
    dropTimer = undefined;
  };
  const scheduleDrop = () => {
    cancelDrop();
    dropTimer = setTimeout(drop, keep);
  };

  const run = (): Promise<T> => {
    if (inFlight) {
      again = true;
      return inFlight;
    }
    const mine = generation;
    state.value = { ...state.value, loading: true };
    const p = fetch().then(
      (data) => {
        if (mine === generation) {
          stale = false;
          state.value = { data, error: null, loading: false };
        }
        return data;
      },
      (e) => {
        const error = toAppError(e);
        if (mine === generation) state.value = { ...state.value, error, loading: false };
        throw error;
      },
    );
    inFlight = p;
    const settle = () => {
      // a fetch superseded since (a new generation) no longer owns the slot
      if (inFlight !== p) return;
      inFlight = null;
      if (again && mine === generation) {
        again = false;
        run().catch(() => undefined);
      }
    };
    p.then(settle, settle);
    // fetched for no screen (a refresh from outside): it goes like a released copy
    if (holders === 0 && dropTimer === undefined) scheduleDrop();
    return p;
  };

  const kick = () => {
    // a change while no screen holds the copy: the copy is stale, the next holder fetches afresh
    if (holders === 0) {
      drop();
      return;
    }
    clearTimeout(kickTimer);
    kickTimer = setTimeout(() => {
      kickTimer = undefined;
      if (holders > 0) run().catch(() => undefined);
      else drop();
    }, debounce);
  };

  const start = () => {
    offs = o.topics.map((topic) => onEvent(topic, (e) => (!o.filter || o.filter(e)) && kick()));
    offs.push(onResync(kick), onReconnect(kick));
    // nothing listened until now: what is here may have missed a change
    run().catch(() => undefined);
  };

  // Every way of letting the copy go ends here, and every timer that would let
  // it go again goes with it: a drop timed for an earlier release must never
  // fall on the screen that holds the copy now.
  const drop = () => {
    cancelDrop();
    if (holders > 0) return;
    offs.forEach((off) => off());
    offs = [];
    clearTimeout(kickTimer);
    kickTimer = undefined;
    generation++;
    inFlight = null;
    again = false;
    stale = state.peek().data !== undefined;
    state.value = { data: state.peek().data, error: null, loading: false };
  };

  const forget = () => {
    generation++;
    inFlight = null;
    again = false;
    stale = false;
    state.value = { data: undefined, error: null, loading: false };
  };

  const hold = () => {
    cancelDrop();
    if (holders++ === 0 && offs.length === 0) start();
    // listening, but nothing here and nothing on its way (cleared at a change of person)
    else if (state.peek().data === undefined && !inFlight && !state.peek().error) reload();
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--holders === 0) scheduleDrop();
    };
  };

  const reload = () => void run().catch(() => undefined);

  const self: Shared<T> = {
    name,
    state,
    hold,
    use() {
      useEffect(hold, []);
      const s = state.value;
      // the first render, before the effect: it is about to load
      const loading = s.loading || (s.data === undefined && !s.error);
      return { data: s.data, error: s.error, loading, reload };
    },
    get() {
      const d = state.value.data;
      return d !== undefined && !stale ? Promise.resolve(d) : run();
    },
    refresh: run,
    peek: () => state.value.data,
    set(data: T) {
      generation++;
      inFlight = null;
      stale = false;
      state.value = { data, error: null, loading: false };
    },
  };
  resets.push((signedIn) => {
    // no screen holds it (it was only waiting to be dropped): drop it now, so the next holder fetches
    if (holders === 0) {
      drop();
      forget();
      return;
    }
    forget();
    // with no one signed in only what anyone may see is fetched; the rest waits for the next person
    if (signedIn || o.anyone) reload();
  });
  return self;
}

// Another person may see other things (or fewer): what was loaded for the last one
// goes, and what the screens hold is fetched again for the one signed in now.
let lastToken = session.peek()?.token ?? null;
session.subscribe((s) => {
  const token = s?.token ?? null;
  if (token === lastToken) return;
  lastToken = token;
  resets.forEach((reset) => reset(token !== null));
});
