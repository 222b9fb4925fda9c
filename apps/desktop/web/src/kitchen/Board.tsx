// The kitchen board: active tickets oldest first, coloured by their age
// against the work area's warn and late minutes, lines moved through their
// statuses, and the recall list of the last 30 minutes.
import { Fragment } from 'preact';
import { useEffect, useId, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, hubLink, isUnanswered, liveState, onReconnect, t, time, toAppError, useLoad, useWorkAreas, type WorkArea, tn } from '../app';
import { Banner, Button, dismissToast, isolate, Name, Scroll, Spinner, toast, toasts } from '../ui';
import { kitchenBoard, setItemStatus, type KitchenItem, type KitchenStatus, type Ticket } from './api';
import './kitchen.css';

const SOUND_KEY = 'tavlo.kitchen.sound';
const DOWN_POLL_MS = 3000;

function soundSetting(): boolean {
  try {
    return localStorage.getItem(SOUND_KEY) !== 'off';
  } catch {
    return true;
  }
}

/**
 * The chime's audio context: opened at the first chime, not before (the audio
 * machinery costs the page several MiB), and closed with the board or when the
 * sound is switched off. A tap wakes a context the browser left suspended.
 */
function useChime(on: boolean): () => void {
  const ctx = useRef<AudioContext | null>(null);
  const close = () => {
    const c = ctx.current;
    ctx.current = null;
    if (c) void c.close().catch(() => {});
  };
  useEffect(() => {
    if (!on) {
      close();
      return;
    }
    const tap = () => {
      if (ctx.current?.state === 'suspended') void ctx.current.resume().catch(() => {});
    };
    window.addEventListener('pointerdown', tap);
    return () => window.removeEventListener('pointerdown', tap);
  }, [on]);
  useEffect(() => close, []);
  // A short two-tone chime, made on the spot: no sound file to ship.
  return () => {
    try {
      ctx.current ??= new AudioContext();
      const audio = ctx.current;
      if (audio.state === 'suspended') void audio.resume().catch(() => {});
      const now = audio.currentTime;
      for (const [i, f] of [880, 1320].entries()) {
        const o = audio.createOscillator();
        const g = audio.createGain();
        o.frequency.value = f;
        g.gain.setValueAtTime(0.0001, now + i * 0.18);
        g.gain.exponentialRampToValueAtTime(0.3, now + i * 0.18 + 0.02);
        g.gain.exponentialRampToValueAtTime(0.0001, now + i * 0.18 + 0.25);
        o.connect(g).connect(audio.destination);
        o.start(now + i * 0.18);
        o.stop(now + i * 0.18 + 0.3);
      }
    } catch {
      // no audio device
    }
  };
}

const wholeMinutes = (since: number) => Math.max(0, Math.floor((Date.now() - since) / 60_000));

/** Whole minutes since `since`, re-rendering only when the next minute turns. */
function useMinutes(since: number): number {
  const [minutes, setMinutes] = useState(() => wholeMinutes(since));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      const m = wholeMinutes(since);
      setMinutes(m);
      timer = setTimeout(arm, Math.max(50, since + (m + 1) * 60_000 - Date.now()));
    };
    arm();
    return () => clearTimeout(timer);
  }, [since]);
  return minutes;
}

export type Age = 'ok' | 'warn' | 'late';
/** A ticket's state after `minutes`; lines still to be made decide it, a voided line never does. */
export function ageOf(ticket: Ticket, minutes: number, station: WorkArea | undefined): Age {
  if (!ticket.items.some((i) => i.status !== 'ready' && !i.voided)) return 'ok';
  const warn = station?.warnMinutes ?? 8;
  const late = station?.lateMinutes ?? 15;
  if (minutes >= late) return 'late';
  if (minutes >= warn) return 'warn';
  return 'ok';
}

/** Where a ticket goes: its table, or takeout or delivery and the customer's name. */
function Where({ ticket }: { ticket: Ticket }) {
  // a table named "Mesa 1" is not "Mesa Mesa 1"; a bare number still says what it is
  if (ticket.tableName) return /^\d+$/.test(ticket.tableName.trim()) ? <>{tn('kit.table', { name: ticket.tableName })}</> : <Name text={ticket.tableName} />;
  const kind = ticket.type === 'delivery' ? t('kit.delivery') : t('kit.takeout');
  if (!ticket.customerName) return <>{kind}</>;
  return (
    <>
      {kind} · <Name text={ticket.customerName} />
    </>
  );
}

export interface BoardProps {
  /** null: every work area. */
  stationId: string | null;
  /** Lets the person switch the work area (a kds device, the POS tab). */
  onStation?: (id: string | null) => void;
  /** Controls of the place the board sits in (open in its own window). */
  extra?: preact.ComponentChildren;
  /** Shows the feed's state (where no top bar does). */
  showLive?: boolean;
}

function Bell({ on }: { on: boolean }) {
  return (
    <svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
      <path d="M6 16V11a6 6 0 0 1 12 0v5l2 2H4z" />
      <path d="M10 20a2 2 0 0 0 4 0" />
      {!on && <path d="M3 3l18 18" />}
    </svg>
  );
}

/** What a pressed control says until the hub answers: at once, whether the hub is there or not. */
function pressText(): string {
  return hubLink.value === 'unreachable' || liveState.value === 'down' ? t('kit.waiting') : t('kit.sending');
}

/** A control's name while it waits: what it does and that it waits, as it shows. */
const pressLabel = (label: string, busy: boolean) => (busy ? `${pressText()} ${label}` : label);

function Pending() {
  return (
    <>
      <span class="kb-wait" aria-hidden="true" />
      {pressText()}
    </>
  );
}

type Change = (key: string, ids: string[], status: KitchenStatus, ticket: string) => void;

export function Board({ stationId, onStation, extra, showLive }: BoardProps) {
  const board = useLoad(() => kitchenBoard(stationId), [stationId], { live: ['orders'] });
  const stations = useWorkAreas();
  // Without the feed a new ticket would wait for it to come back: ask meanwhile.
  const feed = liveState.value;
  useEffect(() => {
    if (feed === 'live') return;
    const timer = setInterval(board.reload, DOWN_POLL_MS);
    return () => clearInterval(timer);
  }, [feed]);
  const [sound, setSound] = useState(soundSetting);
  const chime = useChime(sound);
  const [showRecall, setShowRecall] = useState(false);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [fresh, setFresh] = useState<Set<string>>(new Set());
  const known = useRef<Set<string> | null>(null);
  const gridId = useId();
  const grid = () => document.getElementById(gridId);
  const [oldestHidden, setOldestHidden] = useState(false);

  const byId = useMemo(() => new Map((stations.data ?? []).map((s) => [s.id, s])), [stations.data]);
  const active = board.data?.active ?? [];
  const done = board.data?.done ?? [];
  const oldest = active[0];

  // A ticket that was not on the board before is new: chime and flash it.
  useEffect(() => {
    if (!board.data) return;
    const keys = new Set(active.map((x) => x.key));
    if (known.current) {
      const added = active.filter((x) => !known.current!.has(x.key) && !x.items.every((i) => i.status !== 'new'));
      if (added.length) {
        if (sound) chime();
        setFresh(new Set(added.map((x) => x.key)));
        setTimeout(() => setFresh(new Set()), 3000);
      }
    }
    known.current = keys;
  }, [board.data]);
  // Another work area means another board: nothing on it is new.
  useEffect(() => {
    known.current = null;
  }, [stationId]);

  // The oldest ticket comes first: once it is scrolled out of sight, the bar offers the way back.
  useEffect(() => {
    const root = grid();
    const first = root?.querySelector('article');
    if (!root || !first || typeof IntersectionObserver !== 'function') {
      setOldestHidden(false);
      return;
    }
    const seen = new IntersectionObserver(([e]) => setOldestHidden(!e.isIntersecting), { root, threshold: 0.25 });
    seen.observe(first);
    return () => seen.disconnect();
  }, [oldest?.key]);
  const toOldest = () => {
    grid()?.scrollTo({ top: 0 });
    grid()?.querySelector<HTMLElement>('article')?.focus({ preventScroll: true });
  };

  const toggleSound = () => {
    const next = !sound;
    setSound(next);
    try {
      localStorage.setItem(SOUND_KEY, next ? 'on' : 'off');
    } catch {
      // this window only
    }
    if (next) chime();
  };

  // Presses the hub may not have heard (the link was down, the answer lost): each
  // waits, said so, and goes again, the identical request, once the link answers.
  const queued = useRef(new Map<string, { ids: string[]; status: KitchenStatus; ticket: string }>());
  const sending = useRef(new Set<string>());
  const unqueue = (key: string, ticket: string) => {
    if (!queued.current.delete(key) || [...queued.current.values()].some((q) => q.ticket === ticket)) return;
    for (const x of toasts.peek()) if (x.key === `kit-queued-${ticket}`) dismissToast(x.id);
  };
  const change: Change = async (key, ids, status, ticket) => {
    if (!ids.length || sending.current.has(key)) return;
    sending.current.add(key);
    setBusy((b) => new Set(b).add(key));
    let waits = false;
    try {
      await setItemStatus(ids, status);
      unqueue(key, ticket);
      board.reload();
    } catch (e) {
      if (isUnanswered(e)) {
        waits = true;
        queued.current.set(key, { ids, status, ticket });
        toast(t('kit.queued', { number: ticket }), 'info', 0, `kit-queued-${ticket}`);
        arm();
      } else {
        unqueue(key, ticket);
        // one toast per ticket: a refusal says which ticket it was
        toast(t('kit.errorOn', { number: ticket, text: errorText(toAppError(e)) }), 'error', 6000, `kit-error-${ticket}`);
      }
    } finally {
      sending.current.delete(key);
      // a press that waits for the link stays pressed: it is not over
      if (!waits) {
        setBusy((b) => {
          const n = new Set(b);
          n.delete(key);
          return n;
        });
      }
    }
  };
  // in the order pressed: a line started, then its ticket bumped, ends ready
  const flushing = useRef(false);
  const flush = async () => {
    if (flushing.current) return;
    flushing.current = true;
    try {
      for (const [key, q] of [...queued.current]) await change(key, q.ids, q.status, q.ticket);
    } finally {
      flushing.current = false;
    }
  };
  const link = hubLink.value;
  useEffect(() => {
    if (link === 'ok' && feed === 'live') void flush();
  }, [link, feed]);
  useEffect(() => onReconnect(() => void flush()), []);
  // and every 2 s while any waits, whatever the link is said to be: the identical request is safe to repeat
  const retry = useRef<ReturnType<typeof setInterval> | null>(null);
  const arm = () => {
    retry.current ??= setInterval(() => {
      if (queued.current.size) return void flush();
      clearInterval(retry.current!);
      retry.current = null;
    }, 2000);
  };
  useEffect(() => () => { if (retry.current) clearInterval(retry.current); }, []);

  const list = (stations.data ?? []).slice().sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const name = stationId === null ? null : byId.get(stationId)?.name;

  return (
    <div class="kb" data-theme="dark">
      <div class="kb-bar">
        {/* Where the work area can be chosen, its list shows the name once. */}
        <h1 class={onStation ? 'sr-only' : 'kb-title'}>{name ? <Name text={name} /> : stationId === null ? t('kit.all') : t('kit.board')}</h1>
        <span class="kb-count">{t('kit.pending', { n: active.length })}</span>
        {oldest && oldestHidden && (
          <Button class="kb-oldest" onClick={toOldest}>
            <span aria-hidden="true">↑ </span>
            {t('kit.toOldest', { number: oldest.number })}
          </Button>
        )}
        {onStation && (
          <label class="row">
            <span class="sr-only">{t('kit.area')}</span>
            <select class="select" aria-label={t('kit.area')} value={stationId ?? ''} onChange={(e) => onStation((e.target as HTMLSelectElement).value || null)}>
              <option value="">{t('kit.all')}</option>
              {list.map((s) => (
                <option key={s.id} value={s.id}>
                  {isolate(s.name)}
                  {s.isOpen ? '' : ` (${t('kit.closed')})`}
                </option>
              ))}
            </select>
          </label>
        )}
        <span class="grow" />
        {extra}
        <Button onClick={toggleSound} aria-pressed={sound} aria-label={sound ? t('kit.soundOn') : t('kit.soundOff')}>
          <Bell on={sound} /> {t('kit.sound')}
        </Button>
        <Button onClick={() => setShowRecall(!showRecall)} aria-expanded={showRecall}>
          {t('kit.recall', { n: done.length })}
        </Button>
        {showLive && (
          <span class="row" role="status">
            <span class="live-dot" data-state={liveState.value} aria-hidden="true" />
            {liveState.value === 'live' ? <span class="sr-only">{t('app.live.live')}</span> : <span>{t(`app.live.${liveState.value}`)}</span>}
          </span>
        )}
      </div>
      {board.error && !board.data && <Banner kind="error" top>{errorText(board.error)}</Banner>}
      <div class="kb-body">
        <Scroll class="kb-grid" label={t('kit.board')} id={gridId}>
          {!board.data && board.loading ? (
            <div class="kb-empty">
              <Spinner label={t('kit.loading')} />
            </div>
          ) : active.length === 0 ? (
            <p class="kb-empty">{t('kit.empty')}</p>
          ) : (
            active.map((ticket) => (
              <TicketCard
                key={ticket.key}
                ticket={ticket}
                station={ticket.stationId ? byId.get(ticket.stationId) : undefined}
                fresh={fresh.has(ticket.key)}
                busy={busy}
                change={change}
              />
            ))
          )}
        </Scroll>
        {showRecall && (
          <aside class="kb-recall" aria-label={t('kit.recallTitle')}>
            <h2>{t('kit.recallTitle')}</h2>
            {done.length === 0 && <p class="muted">{t('kit.recallNone')}</p>}
            {done.map((ticket) => (
              <div class="kr" key={ticket.key}>
                <div class="kr-head">
                  <div class="grow">
                    <div class="kr-where">
                      <strong>#{ticket.number}</strong> · <Where ticket={ticket} />
                    </div>
                    <div class="kt-sub">{ticket.doneAt ? t('kit.recallDone', { time: time(ticket.doneAt) }) : ''}</div>
                  </div>
                  <Button
                    busy={busy.has(ticket.key)}
                    aria-label={pressLabel(t('kit.recallTicket', { number: ticket.number }), busy.has(ticket.key))}
                    onClick={() => change(ticket.key, ticket.items.map((i) => i.id), 'preparing', ticket.number)}
                  >
                    {busy.has(ticket.key) ? <Pending /> : t('kit.reopen')}
                  </Button>
                </div>
                <ul class="kr-items" aria-label={t('kit.recallHeld', { number: ticket.number })}>
                  {ticket.items.map((item) => (
                    <li key={item.id} data-voided={item.voided ? 'true' : 'false'}>
                      <span class="ki-qty">{item.quantity}×</span>
                      <Name class="kr-name" text={item.name} />
                      {item.modifiers.length > 0 && <span class="muted"> · <Mods item={item} /></span>}
                      {item.voided && <span class="ki-void">{t('kit.voided')}</span>}
                      {/* the note the ticket showed, so a recall is made as asked */}
                      {item.notes && <div class="ki-notes kr-notes"><Name text={item.notes} lines /></div>}
                    </li>
                  ))}
                </ul>
              </div>
            ))}
          </aside>
        )}
      </div>
    </div>
  );
}

/** The word of a late or nearly late ticket, beside its mark: the same on screen and for screen readers. */
function AgeMark({ age }: { age: Age }) {
  if (age === 'ok') return null;
  return (
    <span class="kt-state" data-age={age}>
      <span class="kt-mark" aria-hidden="true">
        {age === 'late' ? '!!' : '!'}
      </span>
      {t(age === 'late' ? 'kit.late' : 'kit.warn')}
    </span>
  );
}

function TicketCard({
  ticket,
  station,
  fresh,
  busy,
  change,
}: {
  ticket: Ticket;
  station: WorkArea | undefined;
  fresh: boolean;
  busy: Set<string>;
  change: Change;
}) {
  const minutes = useMinutes(ticket.sentAt);
  const age = ageOf(ticket, minutes, station);
  const open = ticket.items.filter((i) => i.status !== 'ready');
  // A ticket left with voided lines only has nothing to make: the acknowledgement is its one action.
  const toMake = open.some((i) => !i.voided);
  const name = t('kit.ticket', { number: ticket.number });
  const label = age === 'ok' ? name : `${name}, ${t(age === 'late' ? 'kit.late' : 'kit.warn')}`;
  const bumping = busy.has(ticket.key);
  return (
    <article class="kt" data-age={age} data-fresh={fresh ? 'true' : 'false'} aria-label={label} tabIndex={-1}>
      <header class="kt-head">
        <div>
          <div class="kt-number">#{ticket.number}</div>
          <div class="kt-where">
            <Where ticket={ticket} />
          </div>
          <div class="kt-sub">
            {t('kit.sentAt', { time: time(ticket.sentAt) })}
            {ticket.covers ? ` · ${t('kit.covers', { n: ticket.covers })}` : ''}
            {ticket.stationName && (
              <>
                {' · '}
                <Name text={ticket.stationName} />
              </>
            )}
          </div>
        </div>
        <div class="kt-right">
          <div class="kt-age">{t('kit.age', { m: minutes })}</div>
          <AgeMark age={age} />
          {ticket.added && (
            <span class="kt-added" title={t('kit.addedLong')}>
              {t('kit.added')}
            </span>
          )}
        </div>
      </header>
      {ticket.orderNotes && (
        <div class="kt-note">
          {t('kit.orderNotes')} <Name text={ticket.orderNotes} lines />
        </div>
      )}
      <ul class="kt-items">
        {ticket.items.map((item) => (
          <Line key={item.id} item={item} busy={busy.has(item.id)} change={(s) => change(item.id, [item.id], s, ticket.number)} />
        ))}
      </ul>
      {toMake && (
        <footer class="kt-foot">
          <Button variant="primary" block size="lg" busy={bumping} aria-label={pressLabel(t('kit.bumpTicket', { number: ticket.number }), bumping)} onClick={() => change(ticket.key, open.map((i) => i.id), 'ready', ticket.number)}>
            {bumping ? <Pending /> : t('kit.bump')}
          </Button>
        </footer>
      )}
    </article>
  );
}

/** A line's choices, each its own run. */
function Mods({ item }: { item: KitchenItem }) {
  return (
    <>
      {item.modifiers.map((m, i) => (
        <Fragment key={i}>
          {i > 0 && ', '}
          <Name text={m} />
        </Fragment>
      ))}
    </>
  );
}

function Line({ item, busy, change }: { item: KitchenItem; busy: boolean; change: (s: KitchenStatus) => void }) {
  let action: { variant?: 'primary' | 'danger' | 'ghost'; label: string; text: string; to: KitchenStatus };
  if (item.voided && item.status !== 'ready') {
    action = { variant: 'danger', label: t('kit.ackVoidItem', { name: isolate(item.name) }), text: t('kit.ackVoid'), to: 'ready' };
  } else if (item.status === 'new') {
    action = { label: t('kit.startItem', { name: isolate(item.name) }), text: t('kit.start'), to: 'preparing' };
  } else if (item.status === 'preparing') {
    action = { variant: 'primary', label: t('kit.readyItem', { name: isolate(item.name) }), text: t('kit.ready'), to: 'ready' };
  } else {
    action = { variant: 'ghost', label: t('kit.undoItem', { name: isolate(item.name) }), text: `✓ ${t('kit.isReady')}`, to: 'preparing' };
  }
  return (
    <li class="ki" data-status={item.status} data-voided={item.voided ? 'true' : 'false'}>
      <div class="ki-what">
        <div class="ki-name">
          <span class="ki-qty">{item.quantity}×</span>
          <Name text={item.name} />
          {item.voided && <span class="ki-void">{t('kit.voided')}</span>}
        </div>
        {item.modifiers.length > 0 && (
          <div class="ki-mods">
            <Mods item={item} />
          </div>
        )}
        {item.ingredients.map((g) => (
          <div key={g.ingredientId + g.change} class="ki-change" data-change={g.change}>
            {tn(g.change === 'extra' ? 'kit.extra' : 'kit.remove', { name: g.name })}
          </div>
        ))}
        {item.notes && (
          <div class="ki-notes">
            <Name text={item.notes} lines />
          </div>
        )}
      </div>
      <Button variant={action.variant} busy={busy} aria-label={pressLabel(action.label, busy)} onClick={() => change(action.to)}>
        {busy ? <Pending /> : action.text}
      </Button>
    </li>
  );
}
