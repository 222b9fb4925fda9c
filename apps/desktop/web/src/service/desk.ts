// The order desk: the order being taken as the hub holds it, the lines this
// screen typed on top of it, and what can be done with them (tap a product,
// change a line, save, send, pay, leave). Panels read the desk and call its
// intents; none keeps a copy of the order of its own.
//
// The road of one press, in this file: the intent (`sendNow`) runs under
// `act`, which holds the desk busy and asks again, by the desk's one retry
// policy, when the answer was lost; every change of the order goes through
// `onVersion`, made on the version this screen shows, where a 412 lays this
// screen's change onto the order as it stands; a whole-order write goes
// through `put`, with its own key, kept in the draft while its answer is
// lost so that it is sent again as it was, even after a reload.
import { effect, signal } from '@preact/signals';
import {
  AppError, billPrinted, can, failuresOf, floorData, forgetPrints, unprinted, isUnanswered, liveState, menuData, navigate, newKey, onEvent, onReconnect, noteBill, noteTickets, onResync, openOrdersData, session, t,
} from '../app';
import { dismissToast, toast, toasts } from '../ui';
import * as api from './api';
import { addEntry, draftOf, entryFor, newDraft, orderInput, quickAdd, type Draft, type Entry, type Pending } from './cart';
import { gated } from './gate';
import { changedSince, changesOf, merged, withTyped, type Clash } from './merge';
import { failure } from './messages';
import { clearQuote, forgetQuotes, quoteAfresh, quoteAhead, requote } from './quote';
import { Ended, retryer, type Run } from './retry';
import { kept, keptKey, unsentLines } from './state';
import type { Order, Product, SendResult, Table } from './types';

export type { Clash } from './merge';
export { changesOf } from './merge';

export type Mode = { kind: 'menu' } | { kind: 'line'; entry: Entry; isNew: boolean } | { kind: 'pay' } | { kind: 'more' };
/** What `onVersion` does after a 412: go again on the order as it stands, or stop with a value. */
type Next<T> = { again: true } | { again: false; value: T | null };
const again = { again: true } as const;
const stop = <T>(value: T | null): Next<T> => ({ again: false, value });
const closedAlready = () => new AppError('order_not_open', 'The order is already closed', 409);
/** A send the hub answered: its answer, the draft it sent, and whether another screen had sent it. */
interface Sent { r: SendResult; base: Draft; elsewhere: boolean }
const unreachable = (e: unknown) => e instanceof AppError && (e.status === 0 || e.code === 'hub_unreachable');

/**
 * A write's own key: after a lost answer the hub answers what it did with it,
 * made or refused, even after a reload. A manager's approval makes it a new
 * request, keyed by the client's rule.
 */
const keyed = (o: api.Opts, key: string | null | undefined): api.Opts => (o.overrideToken || !key ? o : { ...o, idempotencyKey: key });

export class Desk {
  readonly draft = signal<Draft | null>(null);
  readonly order = signal<Order | null>(null);
  readonly mode = signal<Mode>({ kind: 'menu' });
  readonly busy = signal(false);
  /** what the last press could not do, in words */
  readonly error = signal<string | null>(null);
  /** what the last press did ("saved", "sent"), until the order changes */
  readonly note = signal<string | null>(null);
  /** the table this draft was typed for got an order from another screen first */
  readonly taken = signal<{ tableId: string } | null>(null);
  /** the lines the person is asked about, and what was under way when they came up */
  readonly clashes = signal<{ lines: Clash[]; then: (() => unknown) | null } | null>(null);

  /** the hub's order changed while a press ran: read again after it */
  private stale = false;
  /** the press now running, and whether it waits for the link (its answer lost) */
  private current: Run<unknown> | null = null;
  private offline = false;

  /** `shown`: the desk of the screen (it moves between screens and says things); else one that works a kept draft. */
  constructor(private readonly shown: boolean) {}

  private enter(d: Draft, o: Order | null) {
    // the last order's "sent" belongs to that order, not to the one opened now
    for (const x of toasts.peek()) if (x.key === 'order.sent') dismissToast(x.id);
    this.current?.end();
    clearQuote();
    this.draft.value = d;
    this.order.value = o;
    // a send pressed before, whose answer has not come: said until it goes
    this.error.value = d.sending ? t('svc.order.held') : null;
    this.note.value = null;
    this.taken.value = null;
    this.clashes.value = null;
    this.mode.value = { kind: 'menu' };
    if (this.shown) navigate('order');
  }

  startOrder = (type: 'dine_in' | 'takeout', table: Table | null) => {
    // another screen may have opened the table meanwhile: its order is the one to add to
    if (table?.openOrderId) return this.openOrder(table.openOrderId);
    const k = table ? `table:${table.id}` : 'takeout';
    this.enter(kept.get(k) ?? newDraft(type, table?.id ?? null, null), null);
  };

  openOrder = async (id: string) => {
    this.error.value = null;
    try {
      const o = await api.getOrder(id);
      if (o.status !== 'open') {
        kept.delete(o.id);
        this.enter(draftOf(o), o);
        return;
      }
      const k = kept.get(o.id);
      let d = k ? merged(k, k.orderBase ?? null, o) : draftOf(o);
      // lines typed for this table before this order reached it: offered here, not kept for the next party
      const early = o.tableId ? kept.get(`table:${o.tableId}`) : undefined;
      if (early && !early.pending) {
        d = withTyped(d, early.entries.filter((e) => !e.itemId));
        kept.delete(`table:${o.tableId}`);
      }
      this.enter(d, o);
      this.keep(d);
    } catch (e) {
      toast(failure(e));
    }
  };

  /** Keeps what was typed and not saved, for when the order is opened again. */
  stash = () => {
    const d = this.draft.value;
    if (d) this.keep(d);
  };

  /** Writes the draft to the kept ones while it holds something unsent; a clean draft leaves them. */
  private keep(d: Draft) {
    const o = this.order.value;
    if (unsentLines(d) || d.pending || d.sending) kept.set(keptKey(d), { ...d, orderBase: o && o.id === d.orderId ? o : null });
    else kept.delete(keptKey(d));
  }

  leaveOrder = () => {
    this.stash();
    this.draft.value = null;
    this.order.value = null;
    this.taken.value = null;
    navigate('floor');
    // what this screen changed shows on the floor at once, feed or no feed
    floorData.refresh().catch(() => undefined);
    openOrdersData.refresh().catch(() => undefined);
  };

  change = (fn: (d: Draft) => Draft) => {
    const d = this.draft.value;
    if (!d) return;
    const next = { ...fn(d), dirty: true };
    this.draft.value = next;
    this.error.value = null;
    // "saved" or "sent" no longer describes the order once it changes
    this.note.value = null;
    requote(next);
    // kept at once: a window closed now keeps it too
    this.keep(next);
  };

  tapProduct = (p: Product) => {
    if (!p.available) return;
    const e = entryFor(p);
    if (quickAdd(p)) this.change((d) => ({ ...d, entries: addEntry(d.entries, e) }));
    else this.mode.value = { kind: 'line', entry: e, isNew: true };
  };

  /**
   * A finger on a dish: the hub is asked for the cart with it already, so its
   * total is on its way while the finger lifts. Nothing changes until the tap.
   */
  touchProduct = (p: Product) => {
    const d = this.draft.value;
    if (d && p.available && quickAdd(p)) quoteAhead(addEntry(d.entries, entryFor(p)));
  };

  fewer = (key: string) => this.change((x) => {
    const e = x.entries.find((y) => y.key === key);
    if (!e) return x;
    return { ...x, entries: e.quantity > 1 ? x.entries.map((y) => (y.key === key ? { ...y, quantity: y.quantity - 1 } : y)) : x.entries.filter((y) => y.key !== key) };
  });
  more = (key: string) => this.change((x) => ({ ...x, entries: x.entries.map((y) => (y.key === key ? { ...y, quantity: y.quantity + 1 } : y)) }));
  setCovers = (n: number) => this.change((x) => ({ ...x, covers: n }));

  // ------------------------------------------------------------ the order as it stands

  /** Shows a draft and the order it stands on; kept, and quoted. */
  private show(d: Draft, o: Order | null) {
    this.order.value = o;
    this.draft.value = d;
    this.keep(d);
    requote(d);
  }

  /**
   * Shows the hub's order as it now stands, with this screen's change on top;
   * false when another screen changed a line this one changed too (the person
   * is asked which to keep; a desk off the screen keeps this screen's).
   */
  rebase = (fresh: Order, then: (() => unknown) | null = null): boolean => {
    const d = this.draft.value;
    if (!d || d.orderId !== fresh.id) return true;
    const found: Clash[] = [];
    const typed = d.entries.filter((e) => !e.itemId);
    if (!d.pending && fresh.status !== 'open' && typed.length) {
      // closed on another screen (paid, voided, merged) while lines were typed here: they are
      // not dropped, they stay on a new order for the same table, to send or take off
      kept.delete(keptKey(d));
      const table = d.type === 'dine_in' ? d.tableId : null;
      quoteAfresh();
      this.show(withTyped(newDraft(d.type, table, d.covers), typed), null);
      this.note.value = t('svc.order.closedElsewhere', { number: fresh.number });
      return true;
    }
    // an unanswered write settles first: until then the order is shown as the hub answers it
    const next = d.pending ? { ...d } : fresh.status === 'open' ? merged(d, this.order.value, fresh, found) : draftOf(fresh);
    this.show(next, fresh);
    if (found.length === 0 || !this.shown) return true;
    const known = this.clashes.peek()?.lines.filter((c) => !found.some((x) => x.itemId === c.itemId)) ?? [];
    this.clashes.value = { lines: [...known, ...found], then: then ?? this.clashes.peek()?.then ?? null };
    return false;
  };

  /** The person's word on a line both screens changed: this screen's change, or the other's. */
  settle = (itemId: string, keepMine: boolean) => {
    const c = this.clashes.peek();
    const x = c?.lines.find((l) => l.itemId === itemId);
    if (!c || !x) return;
    const rest = c.lines.filter((l) => l !== x);
    this.clashes.value = rest.length ? { ...c, lines: rest } : null;
    const pick = keepMine ? x.mine : x.theirs;
    this.change((d) => {
      const at = d.entries.findIndex((e) => e.itemId === itemId);
      const entries = d.entries.filter((e) => e.itemId !== itemId);
      if (pick) entries.splice(at < 0 ? entries.length : at, 0, pick);
      return { ...d, entries };
    });
    if (!rest.length && c.then) c.then();
  };

  /** The version this screen's change is made on: the hub's order it shows. */
  private versionHere(orderId: string | null) {
    const o = this.order.peek();
    return o && o.id === orderId && typeof o.revision === 'number' ? api.versionOf(o) : null;
  }

  /**
   * The order an answer returns, or, when this screen has seen the order newer
   * since (a replayed answer is the order as the write left it then), the
   * order read once more.
   */
  private async newest(o: Order): Promise<Order> {
    const seen = this.order.peek();
    if (!seen || seen.id !== o.id || !(seen.revision > o.revision)) return o;
    return api.getOrder(o.id).catch(() => o);
  }

  /**
   * The one road of every change of the order: `make` sends it, made on the
   * version it names. Refused with 412 because another screen changed the
   * order first, the order as it stands (read once more if the refusal is
   * older than what this screen has seen) goes to `changed`, which lays this
   * screen's change onto it and says whether to go again, on that version, or
   * stop: up to `rounds` times. An answer lost is asked again at once `lost`
   * times, the identical request with its key (so the hub answers what it
   * did instead of doing it twice).
   */
  private async onVersion<T>(make: () => Promise<T | null>, changed: (now: Order) => Promise<Next<T>> | Next<T>, rounds = 5, lost = 0): Promise<T | null> {
    let refusals = 0;
    let losses = 0;
    return retryer(async (_n, last) => {
      const refused = changedSince(last);
      if (refused) {
        const next = await changed(await this.newest(refused));
        if (!next.again) return next.value;
      }
      return make();
    }, {
      retry: (_n, e) => (changedSince(e) ? ++refusals <= rounds : isUnanswered(e) && ++losses <= lost),
      // two screens writing at once: the second try goes at once, later ones a growing moment apart
      delay: (_n, e) => (changedSince(e) && refusals > 1 ? Math.min(400, 25 * 2 ** refusals) : 0),
    }).promise;
  }

  /**
   * A panel's change of the order it shows (a payment, a discount, a void, a
   * refund): made on that version (`on`; null where the hub keys it by
   * something else), asked again at once after a lost answer. A 412 shows
   * the order as it stands and says, in words, what changed; an answer still
   * lost says that nobody knows yet, and that pressing again asks without
   * doing it twice.
   */
  onShown = async <T>(on: Order | null, call: (o: api.Opts) => Promise<T>): Promise<T> => {
    const version = on && typeof on.revision === 'number' ? { ifMatch: api.versionOf(on) } : {};
    try {
      return (await this.onVersion(() => call(version), (now) => {
        this.rebase(now);
        throw new AppError('changed_elsewhere', changesOf(on!, now), 412);
      }, on ? 1 : 0, 1)) as T;
    } catch (e) {
      if (isUnanswered(e)) throw new AppError('unanswered', t('svc.order.unansweredPress'), 0);
      throw e;
    }
  };

  /** Shows the order as the hub answered a write of `base`; lines typed since stay, unsaved. */
  adopt = (o: Order, base: Draft, sending = !!this.draft.value?.sending) => {
    const now = this.draft.value;
    const sent = new Set(base.entries.map((e) => e.key));
    const added = now && now !== base ? now.entries.filter((e) => !e.itemId && !sent.has(e.key)) : [];
    const fresh: Draft = { ...draftOf(o), pending: null, ...(sending ? { sending } : {}) };
    const next = added.length ? { ...fresh, entries: [...fresh.entries, ...added], dirty: true } : fresh;
    this.draft.value = next;
    this.order.value = o;
    if (keptKey(base) !== keptKey(next)) kept.delete(keptKey(base));
    this.keep(next);
  };

  /** Marks the write as unanswered: the next save of its draft sends it again as it was. */
  private unanswered(p: Pending, owner: string) {
    const d = this.draft.value;
    if (d && keptKey(d) === owner) {
      const next = { ...d, pending: p };
      this.draft.value = next;
      this.keep(next);
      return;
    }
    // its screen was left meanwhile: the kept draft carries it
    const k = kept.get(owner);
    if (k) kept.set(owner, { ...k, pending: p });
  }

  /** A whole-order write (a create or a PUT) with its own key; its answer lost, the draft keeps it. */
  private async put(p: Pending): Promise<Order | null> {
    const d = this.draft.value!;
    const owner = keptKey(d);
    const base = { ...d, entries: d.entries.filter((e) => p.keys.includes(e.key)) };
    try {
      const saved = p.orderId
        ? await gated((g) => api.updateOrder(p.orderId!, p.body, keyed(p.ifMatch ? { ...g.opts, ifMatch: p.ifMatch } : g.opts, p.key)))
        : await gated((g) => api.createOrder(p.body, keyed(g.opts, p.key)));
      if (!saved) return null;
      const now = await this.newest(saved);
      this.adopt(now, base);
      return now;
    } catch (e) {
      if (isUnanswered(e)) this.unanswered(p, owner);
      // signed out meanwhile: the write is not answered either, it goes once someone signs in
      else if (!(e instanceof AppError && e.status === 401)) {
        const x = this.draft.value;
        if (x?.pending) { const y = { ...x, pending: null }; this.draft.value = y; this.keep(y); }
        if (e instanceof AppError && e.code === 'table_occupied' && !p.orderId && p.body.tableId) this.taken.value = { tableId: p.body.tableId };
      }
      throw e;
    }
  }

  /**
   * Saves what was typed; answers the order as the hub now holds it, or null
   * when there is nothing to save or the person is asked first (a line both
   * screens changed; `then` goes on once they have said).
   */
  save = async (then: (() => unknown) | null = null): Promise<Order | null> => {
    const d0 = this.draft.value;
    if (!d0) return null;
    const p = d0.pending;
    if (p) {
      // a write whose answer was lost goes first, as it was: with its key, on the version it was made on
      const settled = await this.onVersion(() => this.put(p), (now) => {
        this.order.value = p.on!;
        if (!this.rebase(now, then) || this.draft.value?.orderId !== now.id) return stop(null);
        if (now.status !== 'open') throw closedAlready();
        return stop(now);
      }, p.orderId && p.ifMatch && p.on ? 1 : 0);
      if (!settled) return null;
    }
    if (this.clashes.peek()) return null;
    const d = this.draft.value!;
    if (!d.dirty && this.order.value) return this.order.value;
    if (!d.orderId && d.entries.length === 0) return null;
    if (!d.orderId) return this.put({ body: orderInput(d), orderId: null, key: newKey(), keys: d.entries.map((e) => e.key) });
    // made on the version this screen shows, each round a request of its own
    return this.onVersion(() => {
      const x = this.draft.value!;
      const v = this.versionHere(x.orderId);
      return this.put({ body: orderInput(x), orderId: x.orderId, key: newKey(), keys: x.entries.map((e) => e.key), ifMatch: v, on: v ? this.order.peek() : null });
    }, (now) => {
      if (!this.rebase(now, then)) return stop(null);
      // its lines moved to a new order of the table: the person sends them from there
      if (this.draft.value?.orderId !== now.id) return stop(null);
      if (now.status !== 'open') throw closedAlready();
      return this.draft.value!.dirty ? again : stop(now);
    });
  };

  /** Sends the order as this desk shows it, saved first, made on the version it shows. */
  private sendShown(then: () => unknown) {
    return this.onVersion<Sent>(async () => {
      const o = await this.save(then);
      if (!o) return null;
      const base = this.draft.value!;
      const version = this.versionHere(o.id);
      const r = await gated((g) => api.sendOrder(o.id, g.confirmLowStock, version ? { ...g.opts, ifMatch: version } : g.opts));
      return r ? { r, base, elsewhere: false } : null;
    }, (now) => {
      if (!this.rebase(now, then)) return stop(null);
      // another screen sent it meanwhile, this screen's lines with it: that is this send done
      const d = this.draft.value;
      if (now.status === 'open' && d && !d.dirty && !d.pending && !now.items.some((i) => !i.voidedAt && !i.sentAt)) {
        return stop({ r: { order: now, sentItemIds: [], eightySixed: [], printErrors: [] } as SendResult, base: d, elsewhere: true });
      }
      return again;
    });
  }

  /** Works a kept draft off the screen: shown on the order it was typed on (read now when it has none). */
  private async load(d: Draft) {
    let o = d.orderBase ?? d.pending?.on ?? null;
    let next = d;
    if (d.orderId && !o && !d.pending) {
      o = await api.getOrder(d.orderId);
      next = merged(d, null, o);
    }
    this.draft.value = { ...next, orderBase: null };
    this.order.value = o;
  }

  /** Puts this draft's lines on the order another screen opened on its table. */
  addToTaken = async (): Promise<void> => {
    const d = this.draft.value;
    const tk = this.taken.value;
    if (!d || !tk) return;
    await this.act(async () => {
      const f = await floorData.refresh();
      const id = f?.tables.find((x) => x.id === tk.tableId)?.openOrderId;
      if (!id) { this.taken.value = null; return; }
      const o = await api.getOrder(id);
      kept.delete(keptKey(d));
      this.taken.value = null;
      quoteAfresh();
      this.show(withTyped(draftOf(o), d.entries.filter((e) => !e.itemId)), o);
    });
  };

  /** Keeps this draft's lines as an order of its own, to take away. */
  keepAsTakeout = () => {
    const d = this.draft.value;
    if (!d) return;
    kept.delete(keptKey(d));
    this.taken.value = null;
    this.change((x) => ({ ...x, type: 'takeout', tableId: null }));
  };

  /**
   * A press: the desk is busy while it runs. An answer lost on its way is
   * asked again at once, the same request, and the hub answers what it did;
   * still lost, the press (`resumes`) waits for the link, says that neither
   * done nor not done is true yet, frees the desk for another press, and goes
   * on by itself when the link returns.
   */
  private act = async <T>(fn: () => Promise<T>, resumes = false): Promise<T | undefined> => {
    if (this.busy.value) return undefined;
    this.current?.end();
    this.busy.value = true;
    this.error.value = null;
    const run: Run<T> = retryer(() => fn(), {
      retry: (n, e) => isUnanswered(e) && (n === 1 || resumes),
      pause: (n) => n >= 2,
      onPause: (e) => {
        this.error.value = t('svc.order.unanswered');
        this.offline = unreachable(e);
        this.busy.value = false;
        if (this.stale) this.follow();
      },
      onResume: () => {
        // another press runs: it asks for itself; signed out: it goes once someone signs in
        if (this.busy.value || !session.peek()) { run.end(); return; }
        this.error.value = null;
        this.offline = false;
        this.busy.value = true;
      },
    });
    this.current = run;
    try {
      return await run.promise;
    } catch (e) {
      if (e instanceof Ended) return undefined;
      this.error.value = failure(e);
      this.offline = unreachable(e);
      return undefined;
    } finally {
      if (this.current === run) {
        this.current = null;
        this.busy.value = false;
        if (this.stale) this.follow();
      }
    }
  };

  saveOnly = (): Promise<void> => this.act(async () => {
    const o = await this.save(this.saveOnly);
    if (o) this.note.value = t('svc.order.saved', { number: o.number });
  }, true);

  /** Sends what is new; `stay` keeps the order on screen (the payment asked for it). */
  sendNow = (stay = false): Promise<void> => this.act(async () => {
    this.holdSend(true);
    try {
      const sent = await this.sendShown(() => this.sendNow(stay));
      if (!sent) { this.holdSend(false); return; }
      this.sent(sent, stay);
    } catch (e) {
      if (!isUnanswered(e) && !(e instanceof AppError && e.status === 401)) this.holdSend(false);
      throw e;
    }
  }, true);

  /** Marks the draft as holding a send (kept so: a lock, a reload or leaving the screen keep it too). */
  private holdSend(on: boolean) {
    const d = this.draft.value;
    if (!d || !!d.sending === on) return;
    const next = { ...d, sending: on || undefined };
    this.draft.value = next;
    this.keep(next);
  }

  private sent({ r, base, elsewhere }: Sent, stay: boolean) {
    this.adopt(r.order, base, false);
    noteTickets(r.order, r.printErrors);
    if (r.eightySixed.length) menuData.refresh().catch(() => undefined);
    if (!this.shown) return;
    const text = t(elsewhere ? 'svc.order.sentElsewhere' : 'svc.order.sent', { n: r.sentItemIds.length, number: r.order.number });
    if (r.printErrors.length === 0 && r.order.type === 'dine_in' && !stay) {
      // only the latest send is news: one toast, not a stack of them
      toast(text, 'info', undefined, 'order.sent');
      this.leaveOrder();
    } else {
      this.note.value = text;
    }
  }

  printBill = () => this.act(async () => {
    const o = await this.save();
    if (!o) return;
    const bill = o.status === 'open';
    // the hub answers once the printer took the paper or failed: "printing" lasts exactly that long
    this.note.value = t(bill ? 'svc.order.billPrinting' : 'svc.order.copyPrinting');
    try {
      await api.printReceipt(o.id);
    } catch (e) {
      this.note.value = null;
      const failed = failuresOf(e);
      if (!failed) throw e;
      // kept with the order until a bill prints, and said there
      noteBill(o.id, failed);
      return;
    }
    this.note.value = null;
    billPrinted(o.id);
    toast(t(bill ? 'svc.order.billPrinted' : 'svc.order.copyPrinted'), 'ok', undefined, 'order.bill');
  });

  toPay = () => this.act(async () => {
    const o = await this.save();
    if (o) this.mode.value = { kind: 'pay' };
  });

  /** Runs a panel's own action on the desk (busy while it runs); the panel shows its error. */
  run = async (fn: () => Promise<void>): Promise<void> => {
    if (this.busy.value) return;
    this.busy.value = true;
    try { await fn(); } finally { this.busy.value = false; if (this.stale) this.follow(); }
  };

  // ------------------------------------------------------------ following the hub

  /** Another screen changed this order: shown at once, with this screen's change on top. */
  follow = () => {
    const o = this.order.value;
    if (!o) return;
    if (this.busy.value) { this.stale = true; return; }
    this.stale = false;
    api.getOrder(o.id).then((fresh) => {
      if (this.order.value?.id !== fresh.id || this.busy.value) return;
      this.rebase(fresh);
    }, () => {});
  };

  /** Back from an outage: the order is quoted again, the outage's failures go, a waiting press goes on. */
  back = () => {
    forgetQuotes();
    const d = this.draft.value;
    if (!d) return;
    if (this.offline && !this.current?.paused) { this.error.value = null; this.offline = false; }
    requote(d, true);
    if (!this.current?.paused) this.follow();
  };

  /** Sends a kept draft from outside its screen: settled, put on the order as it stands, then sent. */
  static async sendKept(d: Draft): Promise<boolean> {
    const off = new Desk(false);
    await off.load(d);
    const sent = await off.sendShown(() => undefined);
    if (!sent) return false;
    off.sent(sent, true);
    return true;
  }
}

/** The desk of the order screen. */
export const desk = new Desk(true);
export const sendKept = Desk.sendKept;

onEvent('orders', (e) => { if (e.id && e.id === desk.order.value?.id) desk.follow(); });
onResync(desk.follow);
onReconnect(desk.back);

// A press that waits past a second for the hub says that it is waiting, until its answer comes.
const WAITING = 'desk.waiting';
let waitTimer: ReturnType<typeof setTimeout> | null = null;
effect(() => {
  if (desk.busy.value) {
    waitTimer ??= setTimeout(() => toast(t('svc.order.waiting'), 'info', 0, WAITING), 1000);
    return;
  }
  if (waitTimer) clearTimeout(waitTimer);
  waitTimer = null;
  for (const x of toasts.peek()) if (x.key === WAITING) dismissToast(x.id);
});

// A send held when its screen was left, locked or reloaded goes once the hub
// answers and someone who takes orders is signed in; refused, its lines stay
// kept, unsent, as any other.
let finishing = false;
async function finishHeld() {
  if (finishing || !session.peek() || !can('take_orders') || liveState.peek() !== 'live') return;
  finishing = true;
  try {
    for (const [k, d] of kept.peek()) {
      if (!d.sending || !session.peek()) continue;
      const shown = desk.draft.peek();
      if (shown && keptKey(shown) === k) {
        await desk.sendNow();
        continue;
      }
      try {
        await sendKept(d);
      } catch (e) {
        const now = kept.get(k);
        if (now && !isUnanswered(e) && !(e instanceof AppError && e.status === 401)) kept.set(k, { ...now, sending: undefined });
      }
    }
  } finally {
    finishing = false;
    floorData.refresh().catch(() => undefined);
  }
}
onReconnect(() => void finishHeld());
let signedIn = false;
effect(() => {
  const s = !!session.value;
  if (s && !signedIn) void finishHeld();
  signedIn = s;
});

// Kept drafts and what did not print go with their order: those of an order closed since are dropped.
effect(() => {
  const open = openOrdersData.state.value.data;
  if (!open) return;
  const ids = new Set(open.map((o) => o.id));
  const d0 = desk.draft.peek();
  const here = d0 ? keptKey(d0) : null;
  for (const [k, d] of kept.peek()) {
    if (!d.orderId || ids.has(d.orderId) || k === here || d.pending) continue;
    api.getOrder(d.orderId).then((o) => { if (o.status !== 'open') kept.delete(k); }, (e) => { if (e instanceof AppError && e.status === 404) kept.delete(k); });
  }
  for (const id of new Set(unprinted.peek().map((x) => x.orderId))) {
    // the order on screen keeps its words (a receipt that did not print with the payment)
    if (ids.has(id) || id === desk.order.peek()?.id) continue;
    api.getOrder(id).then((o) => { if (o.status !== 'open') forgetPrints(id); }, (e) => { if (e instanceof AppError && e.status === 404) forgetPrints(id); });
  }
});
