// Taking money: the whole balance, a part of it (equal shares) or chosen
// lines; cash or card, tips, several tenders until nothing is owed. The hub
// works out every amount; the screen only shows what it answered.
import { useRef, useState } from 'preact/hooks';
import {
  AppError, billPrinted, can, failuresOf, money, navigate, noteBill, printFailureText, registerMessages, t, unprintedOf, useLoad, usePrinters, useSettings,
} from '../app';
import { Button, Name } from '../ui';
import * as api from './api';
import { gated } from './gate';
import { failure } from './messages';
import { desk } from './desk';
import { AmountField, readAmount } from './pad';
import type { Method, Order, Payment } from './types';
const { adopt, busy, change, draft, leaveOrder, mode, onShown, order, save, sendNow } = desk;

registerMessages({
  es: {
    'svc.pay.unsent': '{n} {n|línea no ha ido|líneas no han ido} aún a cocina, y al cobrar {n|se envía|se envían}. {n|Envíala|Envíalas} ahora o {n|quítala|quítalas} antes de cobrar.',
    'svc.pay.dropUnsent': '{n|Quitarla|Quitarlas}',
    'svc.pay.noReceiptPrinter': 'No hay impresora de tickets configurada: no se ha impreso ningún ticket.',
    'svc.pay.setUpPrinter': 'Configurar una impresora', 'svc.pay.askForPrinter': 'El dueño puede configurarla en Gestión.',
    'svc.shift.openFirst': 'Los cobros van a un turno abierto. Cuenta el efectivo del cajón, abre el turno con él y se cobra {amount} ({method}) a continuación.',
    'svc.pay.title': 'Cobro', 'svc.pay.balance': 'Por cobrar', 'svc.pay.backToOrder': 'Volver al pedido', 'svc.pay.method': 'Forma de pago',
    'svc.pay.split': 'Qué pagan', 'svc.pay.split.all': 'Todo', 'svc.pay.split.amount': 'Dividir por importe',
    'svc.pay.split.lines': 'Líneas elegidas', 'svc.pay.shares': 'Partes iguales', 'svc.pay.waysOf': 'Entre {n}',
    'svc.pay.chooseLines': 'Líneas a pagar', 'svc.pay.amount': 'Importe', 'svc.pay.tip': 'Propina', 'svc.pay.noTip': 'Sin propina',
    'svc.pay.tendered': 'Entregado', 'svc.pay.exact': 'Justo', 'svc.pay.take': 'Cobrar {amount} {method}',
    'svc.pay.takeLines': 'Cobrar las líneas elegidas ({method})', 'svc.pay.took': 'Cobrado {amount} ({method}).', 'svc.pay.change': 'Cambio:',
    'svc.pay.paid': 'El pedido #{number} está pagado', 'svc.pay.receiptPrinted': 'Ticket impreso.', 'svc.pay.done': 'Hecho',
    'svc.shift.openAndPay': 'Abrir el turno y cobrar',
    'svc.pay.linesDue': 'Las líneas elegidas:', 'svc.pay.tipOf': '{percent} · {amount}', 'svc.pay.percent': '{n} %', 'svc.pay.otherTip': 'Otra propina', 'svc.pay.other': 'Otra',
  },
  en: {
    'svc.pay.unsent': '{n} {n|line has|lines have} not gone to the kitchen yet, and paying sends {n|it|them}. Send {n|it|them} now, or take {n|it|them} off before the money is taken.',
    'svc.pay.dropUnsent': 'Take {n|it|them} off', 'svc.pay.noReceiptPrinter': 'No receipt printer is set up, so no receipt was printed.',
    'svc.pay.setUpPrinter': 'Set up a printer', 'svc.pay.askForPrinter': 'The owner can set one up in the back office.',
    'svc.shift.openFirst': 'Payments go into an open shift. Count the cash in the drawer, open the shift with it, and {amount} ({method}) is taken right after.',
    'svc.pay.title': 'Payment', 'svc.pay.balance': 'Due', 'svc.pay.backToOrder': 'Back to the order', 'svc.pay.method': 'How they pay',
    'svc.pay.split': 'What they pay', 'svc.pay.split.all': 'Everything', 'svc.pay.split.amount': 'Split by amount',
    'svc.pay.split.lines': 'Chosen lines', 'svc.pay.shares': 'Equal shares', 'svc.pay.waysOf': '{n} ways',
    'svc.pay.chooseLines': 'Lines to pay', 'svc.pay.amount': 'Amount', 'svc.pay.tip': 'Tip', 'svc.pay.noTip': 'No tip',
    'svc.pay.tendered': 'Handed over', 'svc.pay.exact': 'Exact', 'svc.pay.take': 'Take {amount} {method}',
    'svc.pay.takeLines': 'Take the chosen lines ({method})', 'svc.pay.took': 'Took {amount} ({method}).', 'svc.pay.change': 'Change:',
    'svc.pay.paid': 'Order #{number} is paid', 'svc.pay.receiptPrinted': 'The receipt is printed.', 'svc.pay.done': 'Done',
    'svc.shift.openAndPay': 'Open the shift and take the payment',
    'svc.pay.linesDue': 'The chosen lines:', 'svc.pay.tipOf': '{percent} · {amount}', 'svc.pay.percent': '{n}%', 'svc.pay.otherTip': 'Other tip', 'svc.pay.other': 'Other',
  },
});

type Split = 'all' | 'amount' | 'lines';
/** Equal shares offered: 2 up to this many. */
const WAYS = 6;

export function PayPanel() {
  const o = order.value;
  const [method, setMethod] = useState<Method>('cash');
  const [split, setSplit] = useState<Split>('all');
  const [shares, setShares] = useState(2);
  // split by amount: the amount is the marked share's (once the hub has given the shares), or what was typed
  const [byShare, setByShare] = useState(true);
  const [amount, setAmount] = useState<number | null>(0);
  const [lines, setLines] = useState<string[]>([]);
  const [tip, setTip] = useState(0);
  // a tip typed in its own box, as written; null: the tip is one of the suggestions
  const [tipText, setTipText] = useState<string | null>(null);
  const [tendered, setTendered] = useState<number | null>(0);
  const [last, setLast] = useState<Payment | null>(null);
  const [closed, setClosed] = useState(false);
  // the payment's answer said the receipt printed (none known: nothing is said of it)
  const [printed, setPrinted] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [needShift, setNeedShift] = useState(false);
  const [float, setFloat] = useState<number | null>(0);
  const settings = useSettings().data;
  // a receipt printer is set up: the one marked so, or the only printer there is
  const printers = usePrinters().data;
  const receiptPrinter = !!printers && (printers.some((p) => p.isReceipt) || printers.length === 1);
  // the hub works out the shares, tips, the total with the tip and the cash to suggest;
  // equal shares of this balance: none until the hub has answered for it
  const sharesOf = useLoad(() => (o ? api.tender(o.id, { ways: WAYS }) : Promise.resolve(null)), [o?.id, o?.balanceCents]).data;
  const shareOf = (n: number) => (sharesOf && o && sharesOf.balanceCents === o.balanceCents ? sharesOf.shares.find((x) => x.ways === n)?.shareCents ?? null : null);
  // the amount taken when split by amount: null while the marked share is not in yet
  const splitAmount = byShare ? shareOf(shares) : amount;
  const part = split === 'amount' ? splitAmount ?? 0 : undefined;
  // chosen lines: the figures (and so the tips) of what those lines charge
  const chosen = split === 'lines' ? lines : undefined;
  const cash = method === 'cash' && tendered ? tendered : undefined;
  // what the figures are of: those of another amount, lines or tip are never shown for these
  const dueOf = JSON.stringify([o?.id, o?.balanceCents, part ?? null, chosen ?? null]);
  const of = JSON.stringify([dueOf, tip]);
  // nothing to ask for: no lines chosen yet, or the marked share not in yet
  const figures = useLoad(() => (o && !(chosen && chosen.length === 0) && !(split === 'amount' && splitAmount === null)
    ? api.tender(o.id, { amountCents: part, itemIds: chosen, tipCents: tip, tenderedCents: cash }).then((r) => ({ of, dueOf, cash, r }))
    : Promise.resolve(null)),
  [of, cash]).data;
  // the tips of this amount (a tip of their own does not change them); while they are not in,
  // as many places as the last answer had, so the box for another tip stays where it was
  const tips = figures && figures.dueOf === dueOf ? figures.r.tips : null;
  const tipPlaces = useRef(0);
  const tipsSeen = tips ?? sharesOf?.tips;
  if (tipsSeen) tipPlaces.current = tipsSeen.length;
  if (!o) return null;
  const balance = o.balanceCents;
  const unpaid = o.items.filter((i) => !i.voidedAt && !i.paid);
  const f = figures && figures.of === of ? figures.r : null;
  // the chosen lines' amount (with their tax) is the hub's answer for them
  const due = split === 'all' ? balance : split === 'amount' ? splitAmount : f?.dueCents ?? null;
  // the change of the cash typed, once the hub has answered for that cash
  const changeCents = f && method === 'cash' && cash && figures!.cash === cash && cash >= f.totalCents ? f.changeCents : null;
  const tenderOk = method !== 'cash' || tendered !== null;
  const tipOk = tipText === null || readAmount(tipText) !== null;
  const ready = (split === 'lines' ? lines.length > 0 : split === 'amount' ? !!splitAmount && splitAmount > 0 : true) && tenderOk && tipOk;

  const reset = () => { setAmount(0); setLines([]); setTip(0); setTipText(null); setTendered(0); };
  const pay = async () => {
    if (busy.value || !ready) return;
    busy.value = true;
    setError(null);
    try {
      const input = {
        method,
        ...(split === 'amount' ? { amountCents: splitAmount! } : {}),
        ...(split === 'lines' ? { itemIds: lines } : {}),
        ...(tip > 0 ? { tipCents: tip } : {}),
        ...(method === 'cash' && tendered ? { tenderedCents: tendered } : {}),
      };
      // lines changed in the cart meanwhile are saved first, so the bill is what was typed
      const cur = draft.value?.dirty ? await save() : o;
      if (!cur) return;
      const base = draft.value!;
      // a resend after a lost answer is the identical request: the client keeps its key, so nothing is charged twice
      // made on the version shown: a payment taken elsewhere meanwhile is said, never taken twice
      const r = await gated((g) => onShown(cur, (v) => api.payOrder(cur.id, { ...input, ...(g.confirmLowStock ? { confirmLowStock: true } : {}) }, { ...g.opts, ...v })));
      if (!r) return;
      adopt(r.order, base);
      setLast(r.payment);
      setClosed(r.closed || r.order.status === 'paid');
      reset();
      if (split === 'amount' && !r.closed) {
        // the next guest's share of what is left (the hub's, for the new balance): the last one pays all of it
        const left = Math.max(1, shares - 1);
        setShares(left);
        setByShare(byShare && left > 1);
        setAmount(byShare && left > 1 ? 0 : r.order.balanceCents);
      }
      // the receipt printed with the payment, or did not: kept with the order until one prints
      if (r.printErrors.length) noteBill(r.order.id, r.printErrors);
      else if (settings?.receipt.autoPrint && receiptPrinter) billPrinted(r.order.id);
      setPrinted(!r.printErrors.length);
    } catch (e) {
      if (e instanceof AppError && e.code === 'no_open_shift') setNeedShift(true);
      else setError(failure(e));
    } finally {
      busy.value = false;
    }
  };
  const startShift = async () => {
    if (float === null) return;
    setError(null);
    try {
      await api.openShift(float);
      setNeedShift(false);
      await pay();
    } catch (e) { setError(failure(e)); }
  };

  // paid here, or found paid once a lost answer's payment shows on the hub's order
  if (closed || o.status === 'paid') {
    return (
      <section class="sv-paypanel sv-done" aria-label={t('svc.pay.title')}>
        <h2>{t('svc.pay.paid', { number: o.number })}</h2>
        {last && last.method === 'cash' && <p class="sv-change" role="status">{t('svc.pay.change')} <strong>{money(last.changeCents)}</strong></p>}
        {/* the receipt's word follows the printer's answer, which comes with the payment's */}
        <ReceiptNote auto={!!settings?.receipt.autoPrint && printed} printer={receiptPrinter} />
        {unprintedOf(o.id, 'bill').map((p) => <p key={p.printerId} class="sv-error" role="alert">{printFailureText(p)}</p>)}
        <div class="sv-row">
          <Button onClick={() => api.printReceipt(o.id).then(() => { setError(null); billPrinted(o.id); }, (e) => {
            const failed = failuresOf(e);
            if (failed) noteBill(o.id, failed);
            else setError(failure(e));
          })}>{t('svc.order.copy')}</Button>
          <Button variant="primary" size="lg" onClick={leaveOrder}>{t('svc.pay.done')}</Button>
        </div>
        {error && <p class="sv-error" role="alert">{error}</p>}
      </section>
    );
  }

  const methodName = t(`svc.method.${method}` as any);
  // the whole step in view: the float, its keypad and the button that opens the shift and takes the money
  if (needShift) {
    return (
      <section class="sv-paypanel" aria-label={t('svc.shift.open')}>
        <header class="sv-row">
          <h2 class="sv-grow">{t('svc.shift.none')}</h2>
          <Button onClick={() => setNeedShift(false)}>{t('svc.pay.backToOrder')}</Button>
        </header>
        {can('open_shift') ? (
          <>
            <p class="sv-hint">{t('svc.shift.openFirst', { amount: f ? money(f.totalCents) : '', method: methodName })}</p>
            <AmountField label={t('svc.shift.float')} cents={float} onChange={setFloat} onEnter={startShift} />
            <Button variant="primary" size="lg" disabled={busy.value || float === null} onClick={startShift}>{t('svc.shift.openAndPay')}</Button>
          </>
        ) : <p class="sv-error" role="alert">{t('svc.error.no_open_shift')} {t('svc.shift.askManager')}</p>}
        {error && <p class="sv-error" role="alert">{error}</p>}
      </section>
    );
  }

  const quick = method === 'cash' && due != null && due > 0 && f ? f.suggestedCents : [];
  const waiting = unsentOf(o, draft.value?.entries.filter((e) => !e.fixed && !e.itemId).length ?? 0);
  return (
    <section class="sv-paypanel" aria-label={t('svc.pay.title')}>
      <div class="sv-pay-body">
        <header class="sv-row">
          <h2 class="sv-grow">{t('svc.pay.balance')} <strong class="sv-due">{money(balance)}</strong></h2>
          <Button onClick={() => (mode.value = { kind: 'menu' })}>{t('svc.pay.backToOrder')}</Button>
        </header>
        {waiting > 0 && <Unsent n={waiting} />}
        <div class="sv-row" role="radiogroup" aria-label={t('svc.pay.method')}>
          {(['cash', 'card'] as Method[]).map((m) => (
            <Button key={m} role="radio" aria-checked={method === m} class={`sv-choice sv-big ${method === m ? 'sv-on' : ''}`} onClick={() => { setMethod(m); setTendered(0); }}>{t(`svc.method.${m}` as any)}</Button>
          ))}
        </div>
        <div class="sv-row" role="radiogroup" aria-label={t('svc.pay.split')}>
          {(['all', 'amount', 'lines'] as Split[]).map((s) => (
            <Button key={s} role="radio" aria-checked={split === s} class={`sv-choice ${split === s ? 'sv-on' : ''}`}
              onClick={() => { setSplit(s); if (s === 'amount') { setShares(Math.max(2, shares)); setByShare(true); } }}>{t(`svc.pay.split.${s}` as any)}</Button>
          ))}
        </div>
        {split === 'amount' && (
          <div class="sv-row sv-wrap" role="group" aria-label={t('svc.pay.shares')}>
            {[2, 3, 4, 5, 6].map((n) => (
              <Button key={n} class={`sv-choice ${byShare && shares === n ? 'sv-on' : ''}`} aria-pressed={byShare && shares === n}
                onClick={() => { setShares(n); setByShare(true); }}>{t('svc.pay.waysOf', { n })}</Button>
            ))}
          </div>
        )}
        {split === 'lines' && (
          <ul class="sv-list" aria-label={t('svc.pay.chooseLines')}>
            {unpaid.map((i) => (
              <li key={i.id}>
                <label class="sv-check">
                  <input type="checkbox" checked={lines.includes(i.id)} onChange={() => setLines(lines.includes(i.id) ? lines.filter((x) => x !== i.id) : [...lines, i.id])} />
                  {i.quantity} × <Name text={i.name} /> <span class="sv-grow" /> {money(i.subtotalCents)}
                </label>
              </li>
            ))}
          </ul>
        )}
        {method === 'cash' && split === 'amount' && (
          <div class="sv-row sv-wrap sv-handed" role="group" aria-label={t('svc.pay.tendered')}>
            <span class="sv-handed-said">{t('svc.pay.tendered')}: {tendered ? money(tendered) : t('svc.pay.exact')}</span>
            {/* "exact" first: the suggestions after it come and go with the figures */}
            <Button class="sv-chip" onClick={() => setTendered(0)}>{t('svc.pay.exact')}</Button>
            {quick.map((q) => <Button class="sv-chip" key={q} onClick={() => setTendered(q)}>{money(q)}</Button>)}
          </div>
        )}
        {/* the keypad and the tip in a column of their own, beside the choices: in view on a short screen */}
        <div class="sv-pay-fields">
          {split === 'amount' && (
            <AmountField label={t('svc.pay.amount')} cents={splitAmount} waiting={byShare && splitAmount === null}
              onChange={(c) => { setByShare(false); setAmount(c); }} onEnter={pay} />
          )}
          {method === 'cash' && split !== 'amount' && (
            <AmountField label={t('svc.pay.tendered')} cents={tendered} onChange={setTendered} onEnter={pay} quick={quick} />
          )}
          <div class="sv-row sv-wrap sv-tips" role="group" aria-label={t('svc.pay.tip')}>
            <span>{t('svc.pay.tip')}: {money(tip)}</span>
            <Button class={`sv-chip ${tipText === null && tip === 0 ? 'sv-on' : ''}`} aria-pressed={tipText === null && tip === 0}
              onClick={() => { setTipText(null); setTip(0); }}>{t('svc.pay.noTip')}</Button>
            {tips ? tips.map((x) => {
              const on = tipText === null && tip === x.tipCents;
              const percent = t('svc.pay.percent', { n: x.percent });
              return (
                <Button class={`sv-chip ${on ? 'sv-on' : ''}`} key={x.percent} aria-pressed={on} onClick={() => { setTipText(null); setTip(x.tipCents); }}
                  aria-label={t('svc.pay.tipOf', { percent, amount: money(x.tipCents) })}>
                  <span class="sv-tip-pct">{percent}</span> <span class="sv-tip-amt">{money(x.tipCents)}</span>
                </Button>
              );
            }) : Array.from({ length: tipPlaces.current }, (_, i) => <div key={i} class="sv-tip-place" aria-hidden="true" />)}
            <label class="sv-tip-other">
              <input class="sv-tip-input" inputMode="decimal" value={tipText ?? ''} aria-label={t('svc.pay.otherTip')} placeholder={t('svc.pay.other')}
                aria-invalid={tipOk ? undefined : 'true'}
                onInput={(e) => {
                  const text = (e.currentTarget as HTMLInputElement).value;
                  const c = readAmount(text);
                  setTipText(text.trim() === '' ? null : text);
                  if (c !== null) setTip(c);
                }} />
            </label>
          </div>
        </div>
        {error && <p class="sv-error" role="alert">{error}</p>}
      </div>
      {/* what a tap works out shows under everything tapped, in a place kept for it: nothing moves under a finger */}
      <div class="sv-pay-foot">
        {last && <p class="sv-ok" role="status">{t('svc.pay.took', { amount: money(last.amountCents), method: t(`svc.method.${last.method}` as any) })}{last.method === 'cash' ? ` · ${t('svc.pay.change')} ${money(last.changeCents)}` : ''}</p>}
        <p class="sv-row sv-wrap sv-tender-sum" role="status">
          {split === 'lines' && lines.length > 0 && <span>{t('svc.pay.linesDue')} <strong class="sv-lines-due">{f ? money(f.dueCents) : '…'}</strong></span>}
          {changeCents !== null && <span>{t('svc.pay.change')} <strong class="sv-change-due">{money(changeCents)}</strong></span>}
        </p>
      </div>
      {/* outside the scrolling part: nothing that takes money lies over another control */}
      <Button size="lg" class="sv-pay sv-wide" disabled={busy.value || !ready} onClick={pay}>
        {split === 'lines' && !f ? t('svc.pay.takeLines', { method: methodName }) : t('svc.pay.take', { amount: f ? money(f.totalCents) : '…', method: methodName })}
      </Button>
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
      <p>{t('svc.pay.unsent', { n })}</p>
      <div class="sv-row sv-wrap">
        <Button variant="primary" disabled={busy.value} onClick={() => sendNow(true)}>{t('svc.order.send')}</Button>
        <Button disabled={busy.value} onClick={drop}>{t('svc.pay.dropUnsent', { n })}</Button>
      </div>
    </div>
  );
}

function ReceiptNote({ auto, printer }: { auto: boolean; printer: boolean }) {
  if (printer) return auto ? <p>{t('svc.pay.receiptPrinted')}</p> : null;
  return (
    <p class="sv-hint">
      {t('svc.pay.noReceiptPrinter')}{' '}
      {can('manage_settings')
        ? <Button class="sv-chip" onClick={() => navigate('office/printers')}>{t('svc.pay.setUpPrinter')}</Button>
        : t('svc.pay.askForPrinter')}
    </p>
  );
}
