// The live quote of the order being taken: the hub's price of the lines
// typed and not yet with it.
//
// The first change of a burst is quoted at once, from the tap itself (not
// after a render); changes made while a quote is out fold into one more
// quote when it answers, so the total follows the taps without a wait and
// the hub is asked once per answer at most. A cart this order already had
// quoted (a line taken off again, the guests changed) shows that answer
// without asking: it holds until the menu, the stock or the settings change.
import { signal } from '@preact/signals';
import { onEvent, onResync } from '../app';
import * as api from './api';
import { cartLine, type Draft, type Entry } from './cart';
import type { CartLine, Quote } from './types';

/** The hub's answer for the unsent lines, the lines it prices as they were when shown, or why there is none. */
export interface Quoted { q: Quote | null; lines: Entry[]; error: unknown }
export const quoted = signal<Quoted>({ q: null, lines: [], error: null });

const held = {
  asking: null as string | null,
  wanted: null as string | null,
  latest: null as Draft | null,
  current: null as string | null,
  answers: new Map<string, Quote>(),
};

export const forgetQuotes = () => held.answers.clear();
for (const topic of ['menu', 'inventory', 'system']) onEvent(topic, forgetQuotes);
onResync(forgetQuotes);

/** The quote of another order starts afresh. */
export function clearQuote() {
  held.latest = held.current = null;
  forgetQuotes();
  quoted.value = { q: null, lines: [], error: null };
}

/** The draft's lines will change: the next quote is asked even if these are the same. */
export const quoteAfresh = () => { held.latest = null; };

const text = (entries: Entry[]) => JSON.stringify(entries.filter((e) => !e.fixed).map(cartLine));

/** Quotes the draft's unsent lines (again: even if known or asked already). */
export function requote(d: Draft | null, again = false) {
  if (d === held.latest && !again) return;
  held.latest = d;
  const open = d?.entries.filter((e) => !e.fixed) ?? [];
  if (!d || !d.dirty || open.length === 0) {
    held.current = held.wanted = null;
    quoted.value = { q: null, lines: [], error: null };
    return;
  }
  const x = text(open);
  const known = again ? undefined : held.answers.get(x);
  held.current = x;
  if (known) {
    held.wanted = null;
    show(known);
  } else if (again || x !== held.asking) {
    if (held.asking) held.wanted = x;
    else ask(x);
  } else {
    held.wanted = null;
  }
}

/** A finger on a dish: the cart with it is asked for already, unless a quote is out. */
export function quoteAhead(entries: Entry[]) {
  if (held.asking) return;
  const x = text(entries);
  if (!held.answers.has(x)) ask(x);
}

function show(q: Quote) {
  quoted.value = { q, lines: held.latest?.entries.filter((e) => !e.fixed) ?? [], error: null };
}

function ask(x: string) {
  held.asking = x;
  held.wanted = null;
  api.quote(JSON.parse(x) as CartLine[]).then(
    (q) => {
      held.answers.set(x, q);
      if (held.current === x) show(q);
    },
    (e) => { if (held.current === x && !held.wanted) quoted.value = { ...quoted.peek(), error: e }; },
  ).finally(() => {
    held.asking = null;
    if (held.wanted) ask(held.wanted);
  });
}
