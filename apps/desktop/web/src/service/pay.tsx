// Taking money: the whole balance, a part of it (equal shares) or chosen
// lines; cash or card, tips, several tenders until nothing is owed. The hub
// works out every amount; the screen only shows what it answered.
import { useMemo, useState } from 'preact/hooks';
import { navigate } from '../app';
import * as api from './api';
import { ApiFailure, can, money } from './frame';
import { gated } from './gate';
import { Intent } from './keys';
import { adopt, busy, change, leaveOrder, mode, save, sendNow } from './order';
import { AmountField } from './pad';
import { draft, order, receipt, receiptPrinter, refreshShift } from './state';
import { errText, tr } from './text';
import type { Method, Order, Payment } from './types';

type Split = 'all' | 'amount' | 'lines';

export function PayPanel() {
  const o = order.value;
  const [method, setMethod] = useState<Method>('cash');
  const [split, setSplit] = useState<Split>('all');
  const [shares, setShares] = useState(2);
  const [amount, setAmount] = useState<number | null>(0);
  const [lines, setLines] = useState<string[]>([]);
  const [tip, setTip] = useState(0);
  const [tendered, setTendered] = useState<number | null>(0);
  const [last, setLast] = useState<Payment | null>(null);
  const [closed, setClosed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [needShift, setNeedShift] = useState(false);
  const [float, setFloat] = useState<number | null>(0);
  const intent = useMemo(() => new Intent(), []);
  if (!o) return null;
  const balance = o.balanceCents;
  const unpaid = o.items.filter((i) => !i.voidedAt && !i.paid);
  const due = split === 'all' ? balance : split === 'amount' ? amount : null;
  const tenderOk = method !== 'cash' || tendered !== null;
  const ready = (split === 'lines' ? lines.length > 0 : split === 'amount' ? !!amount && amount > 0 : true) && tenderOk;

  const reset = () => { setAmount(0); setLines([]); setTip(0); setTendered(0); };
  const pay = async () => {
    if (busy.value || !ready) return;
    busy.value = true;
    setError(null);
    try {
      const input = {
        method,
        ...(split === 'amount' ? { amountCents: amount! } : {}),
        ...(split === 'lines' ? { itemIds: lines } : {}),
        ...(tip > 0 ? { tipCents: tip } : {}),
        ...(method === 'cash' && tendered ? { tenderedCents: tendered } : {}),
      };
      // lines changed in the cart meanwhile are saved first, so the bill is what was typed
      const cur = draft.value?.dirty ? await save() : o;
      if (!cur) return;
      const base = draft.value!;
      const r = await intent.run((key) => gated((t) => api.payOrder(cur.id, { ...input, ...(t.confirmLowStock ? { confirmLowStock: true } : {}) }, t.opts), key));
      if (!r) return;
      adopt(r.order, base);
      setLast(r.payment);
      setClosed(r.closed || r.order.status === 'paid');
      reset();
      if (split === 'amount' && !r.closed) setAmount(shareOf(r.order.balanceCents, Math.max(1, shares - 1)));
      if (split === 'amount') setShares(Math.max(1, shares - 1));
      if (r.printErrors.length) setError(r.printErrors.map((p) => tr('print.failed', { printer: p.printerName, message: p.message })).join(' '));
    } catch (e) {
      if (e instanceof ApiFailure && e.code === 'no_open_shift') setNeedShift(true);
      else setError(errText(e));
    } finally {
      busy.value = false;
    }
  };
  const startShift = async () => {
    if (float === null) return;
    setError(null);
    try {
      await api.openShift(float);
      await refreshShift();
      setNeedShift(false);
      await pay();
    } catch (e) { setError(errText(e)); }
  };

  if (closed) {
    return (
      <section class="sv-paypanel sv-done" aria-label={tr('pay.title')}>
        <h2>{tr('pay.paid', { number: o.number })}</h2>
        {last && last.method === 'cash' && <p class="sv-change" role="status">{tr('pay.change')} <strong>{money(last.changeCents)}</strong></p>}
        <ReceiptNote auto={!!receipt.value.autoPrint} printer={receiptPrinter.value} />
        <div class="sv-row">
          <button class="sv-btn" onClick={() => api.printReceipt(o.id).then(() => setError(null), (e) => setError(errText(e)))}>{tr('order.copy')}</button>
          <button class="sv-btn sv-primary sv-big" onClick={leaveOrder}>{tr('pay.done')}</button>
        </div>
        {error && <p class="sv-error" role="alert">{error}</p>}
      </section>
    );
  }

  const methodName = tr(`method.${method}` as any);
  // the whole step in view: the float, its keypad and the button that opens the shift and takes the money
  if (needShift) {
    return (
      <section class="sv-paypanel" aria-label={tr('shift.open')}>
        <header class="sv-row">
          <h2 class="sv-grow">{tr('shift.none')}</h2>
          <button class="sv-btn" onClick={() => setNeedShift(false)}>{tr('pay.backToOrder')}</button>
        </header>
        {can('open_shift') ? (
          <>
            <p class="sv-hint">{tr('shift.openFirst', { amount: due != null ? money(due + tip) : '', method: methodName })}</p>
            <AmountField label={tr('shift.float')} cents={float} onChange={setFloat} onEnter={startShift} />
            <button class="sv-btn sv-primary sv-big" disabled={busy.value || float === null} onClick={startShift}>{tr('shift.openAndPay')}</button>
          </>
        ) : <p class="sv-error" role="alert">{tr('error.no_open_shift')} {tr('shift.askManager')}</p>}
        {error && <p class="sv-error" role="alert">{error}</p>}
      </section>
    );
  }

  const quick = method === 'cash' && due != null && due > 0 ? notesAbove(due + tip) : [];
  const waiting = unsentOf(o, draft.value?.entries.filter((e) => !e.fixed && !e.itemId).length ?? 0);
  return (
    <section class="sv-paypanel" aria-label={tr('pay.title')}>
      <div class="sv-pay-body">
        <header class="sv-row">
          <h2 class="sv-grow">{tr('pay.balance')} <strong class="sv-due">{money(balance)}</strong></h2>
          <button class="sv-btn" onClick={() => (mode.value = { kind: 'menu' })}>{tr('pay.backToOrder')}</button>
        </header>
        {waiting > 0 && <Unsent n={waiting} />}
        {last && <p class="sv-ok" role="status">{tr('pay.took', { amount: money(last.amountCents), method: tr(`method.${last.method}` as any) })}{last.method === 'cash' ? ` · ${tr('pay.change')} ${money(last.changeCents)}` : ''}</p>}
        <div class="sv-row" role="radiogroup" aria-label={tr('pay.method')}>
          {(['cash', 'card'] as Method[]).map((m) => (
            <button key={m} role="radio" aria-checked={method === m} class={`sv-choice sv-big ${method === m ? 'sv-on' : ''}`} onClick={() => { setMethod(m); setTendered(0); }}>{tr(`method.${m}` as any)}</button>
          ))}
        </div>
        <div class="sv-row" role="radiogroup" aria-label={tr('pay.split')}>
          {(['all', 'amount', 'lines'] as Split[]).map((s) => (
            <button key={s} role="radio" aria-checked={split === s} class={`sv-choice ${split === s ? 'sv-on' : ''}`}
              onClick={() => { setSplit(s); if (s === 'amount') setAmount(shareOf(balance, shares)); }}>{tr(`pay.split.${s}` as any)}</button>
          ))}
        </div>
        {split === 'amount' && (
          <div class="sv-row sv-wrap" role="group" aria-label={tr('pay.shares')}>
            {[2, 3, 4, 5, 6].map((n) => (
              <button key={n} class={`sv-choice ${shares === n ? 'sv-on' : ''}`} aria-pressed={shares === n}
                onClick={() => { setShares(n); setAmount(shareOf(balance, n)); }}>{tr('pay.waysOf', { n })}</button>
            ))}
          </div>
        )}
        {split === 'lines' && (
          <ul class="sv-list" aria-label={tr('pay.chooseLines')}>
            {unpaid.map((i) => (
              <li key={i.id}>
                <label class="sv-check">
                  <input type="checkbox" checked={lines.includes(i.id)} onChange={() => setLines(lines.includes(i.id) ? lines.filter((x) => x !== i.id) : [...lines, i.id])} />
                  {i.quantity} × {i.name} <span class="sv-grow" /> {money(i.subtotalCents)}
                </label>
              </li>
            ))}
          </ul>
        )}
        <div class="sv-pay-fields">
          {split === 'amount' && <AmountField label={tr('pay.amount')} cents={amount} onChange={setAmount} onEnter={pay} />}
          <div>
            <div class="sv-row sv-wrap" role="group" aria-label={tr('pay.tip')}>
              <span>{tr('pay.tip')}: {money(tip)}</span>
              {[0, ...tipPresets(due ?? balance)].map((c) => (
                <button key={c} class={`sv-chip sv-btn ${tip === c ? 'sv-on' : ''}`} aria-pressed={tip === c} onClick={() => setTip(c)}>{c === 0 ? tr('pay.noTip') : money(c)}</button>
              ))}
            </div>
            {method === 'cash' && split !== 'amount' && (
              <AmountField label={tr('pay.tendered')} cents={tendered} onChange={setTendered} onEnter={pay} quick={quick} />
            )}
            {method === 'cash' && split === 'amount' && (
              <div class="sv-row sv-wrap" role="group" aria-label={tr('pay.tendered')}>
                <span>{tr('pay.tendered')}: {tendered ? money(tendered) : tr('pay.exact')}</span>
                {quick.map((q) => <button key={q} class="sv-chip sv-btn" onClick={() => setTendered(q)}>{money(q)}</button>)}
                <button class="sv-chip sv-btn" onClick={() => setTendered(0)}>{tr('pay.exact')}</button>
              </div>
            )}
          </div>
        </div>
        {error && <p class="sv-error" role="alert">{error}</p>}
      </div>
      {/* outside the scrolling part: nothing that takes money lies over another control */}
      <button class="sv-btn sv-pay sv-big sv-wide" disabled={busy.value || !ready} onClick={pay}>
        {due != null ? tr('pay.take', { amount: money(due + tip), method: methodName }) : tr('pay.takeLines', { method: methodName })}
      </button>
    </section>
  );
}

/** Lines the kitchen has not had yet: saved and unsent, or typed and unsaved. */
function unsentOf(o: Order, typed: number): number {
  return o.items.filter((i) => !i.voidedAt && !i.paid && !i.sentAt).length + typed;
}

function Unsent({ n }: { n: number }) {
  const drop = async () => {
    // unsaved lines go from the cart; saved unsent ones leave the order with the next save
    change((d) => ({ ...d, entries: d.entries.filter((e) => e.fixed) }));
    await save();
  };
  return (
    <div class="sv-warn" role="alert">
      <p>{tr('pay.unsent', { n })}</p>
      <div class="sv-row sv-wrap">
        <button class="sv-btn sv-primary" disabled={busy.value} onClick={() => sendNow(true)}>{tr('order.send')}</button>
        <button class="sv-btn" disabled={busy.value} onClick={drop}>{tr('pay.dropUnsent', { n })}</button>
      </div>
    </div>
  );
}

function ReceiptNote({ auto, printer }: { auto: boolean; printer: boolean }) {
  if (printer) return auto ? <p>{tr('pay.receiptPrinted')}</p> : null;
  return (
    <p class="sv-hint">
      {tr('pay.noReceiptPrinter')}{' '}
      {can('manage_settings')
        ? <button class="sv-btn sv-chip" onClick={() => navigate('office/printers')}>{tr('pay.setUpPrinter')}</button>
        : tr('pay.askForPrinter')}
    </p>
  );
}

/** An equal share of what is owed; the last share pays whatever is left. */
export function shareOf(balance: number, n: number): number {
  return n <= 1 ? balance : Math.ceil(balance / n);
}

/** Tips of 5, 10 and 15 % of the bill, rounded half up to whole currency units when that keeps them apart. */
export function tipPresets(bill: number): number[] {
  if (bill <= 0) return [];
  return [5, 10, 15].map((p) => Math.floor((bill * p + 50) / 100)).filter((c, i, all) => c > 0 && all.indexOf(c) === i);
}

/** Banknote amounts a guest is likely to hand over for this sum. */
function notesAbove(cents: number): number[] {
  const steps = [500, 1000, 2000, 5000, 10000];
  const out: number[] = [];
  for (const s of steps) {
    const v = Math.ceil(cents / s) * s;
    if (v > cents && !out.includes(v)) out.push(v);
    if (out.length === 3) break;
  }
  return out;
}
