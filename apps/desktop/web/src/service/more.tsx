// Everything else about one order: guests, name and note, moving and
// merging, discounts, voids and refunds. A role without the right gets a
// manager's approval on the spot.
import { useEffect, useMemo, useState } from 'preact/hooks';
import * as api from './api';
import { draftOf } from './cart';
import { money } from './frame';
import { gated, prompt } from './gate';
import { Intent } from './keys';
import { busy, change, leaveOrder, mode, save } from './order';
import { AmountField } from './pad';
import { draft, floor, inventory, openOrders, order } from './state';
import { errText, tr, suggestions } from './text';
import type { Order, OrderItem, Payment } from './types';

type Task = 'none' | 'discount' | 'void' | 'voidOrder' | 'move' | 'merge' | 'refund';

export function MorePanel() {
  const o = order.value;
  const d = draft.value;
  const [task, setTask] = useState<Task>('none');
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // a panel over the menu: Escape goes back to the menu
  useEffect(() => {
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape' && !prompt.value) mode.value = { kind: 'menu' }; };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);
  if (!d) return null;
  const open = !o || o.status === 'open';
  const done = (next: Order, text: string) => {
    order.value = next;
    draft.value = draftOf(next);
    setTask('none');
    setNote(text);
  };
  const run = async (fn: () => Promise<void>) => {
    if (busy.value) return;
    busy.value = true;
    setError(null);
    try { await fn(); } catch (e) { setError(errText(e)); } finally { busy.value = false; }
  };
  const tasks: Task[] = open ? (o ? ['discount', 'void', 'voidOrder', 'move', 'merge', 'refund'] : ['move']) : ['refund'];
  return (
    <section class="sv-more" aria-label={tr('more.title')}>
      <header class="sv-row">
        <h2 class="sv-grow">{tr('more.title')}</h2>
        <button class="sv-btn" onClick={() => (mode.value = { kind: 'menu' })}>{tr('common.back')}</button>
      </header>
      {open && (
        <div class="sv-row sv-wrap">
          <label class="sv-field">
            {tr('more.customer')}
            <input value={d.customerName} maxLength={80} onInput={(e) => change((x) => ({ ...x, customerName: (e.currentTarget as HTMLInputElement).value }))} />
          </label>
          <label class="sv-field sv-grow">
            {tr('more.notes')}
            <input value={d.notes} maxLength={300} onInput={(e) => change((x) => ({ ...x, notes: (e.currentTarget as HTMLInputElement).value }))} />
          </label>
        </div>
      )}
      <div class="sv-row sv-wrap" role="group" aria-label={tr('more.actions')}>
        {tasks.map((t) => (
          <button key={t} class={`sv-btn ${task === t ? 'sv-on' : ''}`} aria-pressed={task === t} onClick={() => { setTask(task === t ? 'none' : t); setError(null); setNote(null); }}>
            {tr(`more.${t}` as any)}
          </button>
        ))}
      </div>
      {note && <p class="sv-ok" role="status">{note}</p>}
      {error && <p class="sv-error" role="alert">{error}</p>}
      {o && task === 'discount' && <DiscountForm o={o} run={run} done={done} />}
      {o && task === 'void' && <VoidForm o={o} run={run} done={done} whole={false} />}
      {o && task === 'voidOrder' && <VoidForm o={o} run={run} done={(n, t) => { done(n, t); leaveOrder(); }} whole />}
      {task === 'move' && <MoveForm run={run} done={(n) => done(n, tr('more.moved', { table: n.tableName ?? '' }))} />}
      {o && task === 'merge' && <MergeForm o={o} run={run} done={(n) => done(n, tr('more.merged'))} />}
      {o && task === 'refund' && <RefundForm o={o} run={run} done={done} />}
    </section>
  );
}

type Run = (fn: () => Promise<void>) => Promise<void>;

function Reason({ kind, value, onChange }: { kind: 'discount' | 'void' | 'refund'; value: string; onChange: (v: string) => void }) {
  return (
    <div class="sv-reason">
      <label class="sv-field">
        {tr('more.reason')}
        <input value={value} maxLength={120} onInput={(e) => onChange((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <div class="sv-row sv-wrap" role="group" aria-label={tr('more.suggestions')}>
        {suggestions(kind).map((s) => <button key={s} class="sv-chip sv-btn" onClick={() => onChange(s)}>{s}</button>)}
      </div>
    </div>
  );
}

function LinePicker({ items, value, onChange, label }: { items: OrderItem[]; value: string | null; onChange: (id: string | null) => void; label: string }) {
  return (
    <div class="sv-row sv-wrap" role="radiogroup" aria-label={label}>
      {items.map((i) => (
        <button key={i.id} role="radio" aria-checked={value === i.id} class={`sv-choice ${value === i.id ? 'sv-on' : ''}`} onClick={() => onChange(value === i.id ? null : i.id)}>
          {i.quantity} × {i.name} <small>{money(i.subtotalCents)}</small>
        </button>
      ))}
    </div>
  );
}

function DiscountForm({ o, run, done }: { o: Order; run: Run; done: (o: Order, t: string) => void }) {
  const [itemId, setItemId] = useState<string | null>(null);
  const [kind, setKind] = useState<'percent' | 'fixed'>('percent');
  const [percent, setPercent] = useState(10);
  const [fixed, setFixed] = useState<number | null>(0);
  const [reason, setReason] = useState('');
  const intent = useMemo(() => new Intent(), []);
  const live = o.items.filter((i) => !i.voidedAt && !i.paid);
  const submit = () => run(async () => {
    const body = { ...(itemId ? { itemId } : {}), kind, value: kind === 'percent' ? percent * 100 : fixed ?? 0, reason: reason.trim() };
    const r = await intent.run((key) => gated((t) => api.discountOrder(o.id, body, t.opts), key));
    if (r) done(r, tr('more.discounted'));
  });
  return (
    <div class="sv-form" role="group" aria-label={tr('more.discount')}>
      <p>{tr('more.discountWhat')}</p>
      <div class="sv-row sv-wrap">
        <button class={`sv-choice ${itemId == null ? 'sv-on' : ''}`} aria-pressed={itemId == null} onClick={() => setItemId(null)}>{tr('more.wholeOrder')}</button>
      </div>
      <LinePicker items={live} value={itemId} onChange={setItemId} label={tr('more.line')} />
      <div class="sv-row" role="radiogroup" aria-label={tr('more.kind')}>
        <button role="radio" aria-checked={kind === 'percent'} class={`sv-choice ${kind === 'percent' ? 'sv-on' : ''}`} onClick={() => setKind('percent')}>%</button>
        <button role="radio" aria-checked={kind === 'fixed'} class={`sv-choice ${kind === 'fixed' ? 'sv-on' : ''}`} onClick={() => setKind('fixed')}>{tr('more.amount')}</button>
      </div>
      {kind === 'percent' ? (
        <div class="sv-row sv-wrap" role="group" aria-label={tr('more.percent')}>
          {[5, 10, 15, 20, 50, 100].map((p) => <button key={p} class={`sv-choice ${percent === p ? 'sv-on' : ''}`} aria-pressed={percent === p} onClick={() => setPercent(p)}>{p} %</button>)}
        </div>
      ) : (
        <AmountField label={tr('more.amount')} cents={fixed} onChange={setFixed} />
      )}
      <Reason kind="discount" value={reason} onChange={setReason} />
      <button class="sv-btn sv-primary sv-big" disabled={busy.value || (kind === 'fixed' && !fixed)} onClick={submit}>{tr('more.applyDiscount')}</button>
    </div>
  );
}

function VoidForm({ o, run, done, whole }: { o: Order; run: Run; done: (o: Order, t: string) => void; whole: boolean }) {
  const setting = inventory.value.voidMadeDefault ?? 'ask';
  const lines = o.items.filter((i) => !i.voidedAt && !i.paid && !!i.sentAt);
  const [itemId, setItemId] = useState<string | null>(null);
  const [reason, setReason] = useState('');
  const [made, setMade] = useState<boolean | null>(setting === 'waste' ? true : setting === 'return' ? false : null);
  const intent = useMemo(() => new Intent(), []);
  const sent = whole ? o.items.some((i) => !i.voidedAt && i.sentAt) : !!o.items.find((i) => i.id === itemId)?.sentAt;
  const mustAsk = sent && made == null;
  const submit = () => run(async () => {
    const body = { reason: reason.trim(), ...(sent && made != null ? { wasMade: made } : {}) };
    const r = await intent.run((key) => gated((t) => (whole ? api.voidOrder(o.id, body, t.opts) : api.voidItem(o.id, itemId!, body, t.opts)), key));
    if (r) done(r, whole ? tr('more.orderVoided', { number: o.number }) : tr('more.lineVoided'));
  });
  return (
    <div class="sv-form" role="group" aria-label={whole ? tr('more.voidOrder') : tr('more.void')}>
      {!whole && (lines.length ? <LinePicker items={lines} value={itemId} onChange={setItemId} label={tr('more.line')} /> : <p class="sv-hint">{tr('more.nothingToVoid')}</p>)}
      {whole && o.paidCents > 0 && <p class="sv-hint">{tr('more.refundFirst')}</p>}
      {sent && (
        <div class="sv-row" role="radiogroup" aria-label={tr('more.wasMade')}>
          <span>{tr('more.wasMade')}</span>
          <button role="radio" aria-checked={made === true} class={`sv-choice ${made === true ? 'sv-on' : ''}`} onClick={() => setMade(true)}>{tr('more.made')}</button>
          <button role="radio" aria-checked={made === false} class={`sv-choice ${made === false ? 'sv-on' : ''}`} onClick={() => setMade(false)}>{tr('more.notMade')}</button>
        </div>
      )}
      <Reason kind="void" value={reason} onChange={setReason} />
      <button class="sv-btn sv-danger sv-big" disabled={busy.value || (!whole && !itemId) || !reason.trim() || mustAsk} onClick={submit}>
        {whole ? tr('more.voidOrderNow', { number: o.number }) : tr('more.voidLine')}
      </button>
    </div>
  );
}

function MoveForm({ run, done }: { run: Run; done: (o: Order) => void }) {
  const f = floor.value;
  const d = draft.value!;
  const free = (f?.tables ?? []).filter((t) => !t.openOrderId && !t.joinedTo && t.id !== d.tableId).sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const areas = [...(f?.areas ?? [])].sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  return (
    <div class="sv-form" role="group" aria-label={tr('more.move')}>
      <p>{tr('more.moveTo')}</p>
      {/* by room: two rooms may both have a table 4 */}
      {areas.map((a) => {
        const here = free.filter((t) => t.areaId === a.id);
        if (here.length === 0) return null;
        return (
          <div key={a.id} role="group" aria-label={a.name}>
            <h3>{a.name}</h3>
            <div class="sv-row sv-wrap">
              {here.map((t) => (
                <button key={t.id} class="sv-choice" aria-label={`${a.name}: ${t.name}`} onClick={() => run(async () => {
                  change((x) => ({ ...x, type: 'dine_in', tableId: t.id }));
                  const o = await save();
                  if (o) done(o);
                })}>{t.name}</button>
              ))}
            </div>
          </div>
        );
      })}
      {free.length === 0 && <p class="sv-hint">{tr('more.noFreeTable')}</p>}
    </div>
  );
}

function MergeForm({ o, run, done }: { o: Order; run: Run; done: (o: Order) => void }) {
  const others = openOrders.value.filter((x) => x.id !== o.id);
  const intent = useMemo(() => new Intent(), []);
  return (
    <div class="sv-form" role="group" aria-label={tr('more.merge')}>
      <p>{tr('more.mergeWhich')}</p>
      <div class="sv-row sv-wrap">
        {others.map((x) => (
          <button key={x.id} class="sv-choice" onClick={() => run(async () => {
            const r = await intent.run((key) => api.mergeOrder(o.id, x.id, { key }));
            done(r);
          })}>#{x.number} {x.tableName ?? x.customerName ?? tr(`type.${x.type}` as any)} <small>{money(x.totalCents)}</small></button>
        ))}
        {others.length === 0 && <p class="sv-hint">{tr('more.noOthers')}</p>}
      </div>
    </div>
  );
}

function RefundForm({ o, run, done }: { o: Order; run: Run; done: (o: Order, t: string) => void }) {
  const [pay, setPay] = useState<Payment | null>(o.payments.length === 1 ? o.payments[0] : null);
  const [whole, setWhole] = useState(true);
  const [amount, setAmount] = useState<number | null>(0);
  const [reason, setReason] = useState('');
  const intent = useMemo(() => new Intent(), []);
  const submit = () => run(async () => {
    if (!pay || (!whole && amount === null)) return;
    const body = { reason: reason.trim(), ...(whole ? {} : { amountCents: amount ?? 0 }) };
    const r = await intent.run((key) => gated((t) => api.refundPayment(pay.id, body, t.opts), key));
    if (!r) return;
    const text = r.refund.method === 'cash' ? tr('more.handBack', { amount: money(r.refund.amountCents) }) : tr('more.refundedCard', { amount: money(r.refund.amountCents) });
    done(r.order, text);
  });
  if (o.payments.length === 0) return <p class="sv-hint">{tr('more.noPayments')}</p>;
  return (
    <div class="sv-form" role="group" aria-label={tr('more.refund')}>
      <div class="sv-row sv-wrap" role="radiogroup" aria-label={tr('more.payment')}>
        {o.payments.map((p) => (
          <button key={p.id} role="radio" aria-checked={pay?.id === p.id} class={`sv-choice ${pay?.id === p.id ? 'sv-on' : ''}`} onClick={() => setPay(p)}>
            {tr(`method.${p.method}` as any)} {money(p.amountCents)}{p.refundedCents ? ` (${tr('order.refunded')} ${money(p.refundedCents)})` : ''}
          </button>
        ))}
      </div>
      <div class="sv-row" role="radiogroup" aria-label={tr('more.howMuch')}>
        <button role="radio" aria-checked={whole} class={`sv-choice ${whole ? 'sv-on' : ''}`} onClick={() => setWhole(true)}>{tr('more.allOfIt')}</button>
        <button role="radio" aria-checked={!whole} class={`sv-choice ${!whole ? 'sv-on' : ''}`} onClick={() => setWhole(false)}>{tr('more.part')}</button>
      </div>
      {!whole && <AmountField label={tr('more.amount')} cents={amount} onChange={setAmount} />}
      {pay && <p class="sv-hint" role="status">{refundNote(pay, whole ? null : amount)}</p>}
      <Reason kind="refund" value={reason} onChange={setReason} />
      <button class="sv-btn sv-danger sv-big" disabled={busy.value || !pay || !reason.trim() || (!whole && !amount)} onClick={submit}>{tr('more.refundNow')}</button>
    </div>
  );
}

/** What a refund gives back, said before it is made: the tip stays with whoever got it. */
function refundNote(p: Payment, part: number | null): string {
  const left = p.amountCents - p.refundedCents;
  const text = tr('more.refundWhat', { amount: money(part ?? left) });
  return p.tipCents > 0 ? `${text} ${tr('more.tipKept', { tip: money(p.tipCents) })}` : text;
}
