// Everything else about one order: guests, name and note, moving and
// merging, discounts, voids and refunds. A role without the right gets a
// manager's approval on the spot.
import { useEffect, useRef, useState } from 'preact/hooks';
import { AppError, FormView, money, registerMessages, t, useDataForm, useFloor, useOpenOrders, useSettings, type DataForm, type FieldDef } from '../app';
import { Button, Name, TextField, isolate } from '../ui';
import * as api from './api';
import { gated, prompt } from './gate';
import { failure, suggestions } from './messages';
import { desk } from './desk';
import { AmountField } from './pad';
import type { Order, OrderItem, Payment } from './types';

const { busy, change, draft, leaveOrder, mode, onShown, order, rebase, save } = desk;

registerMessages({
  es: {
    'svc.more.noFreeTable': 'No hay ninguna mesa libre.', 'svc.more.refundWhat': 'Se devuelven {amount} al cliente.',
    'svc.more.tipKept': 'La propina ({tip}) no se devuelve: las propinas nunca se devuelven.', 'svc.more.title': 'Opciones del pedido',
    'svc.more.customer': 'Nombre del cliente', 'svc.more.actions': 'Qué hacer', 'svc.more.none': '', 'svc.more.discount': 'Descuento',
    'svc.more.void': 'Anular una línea', 'svc.more.voidOrder': 'Anular el pedido', 'svc.more.move': 'Cambiar de mesa',
    'svc.more.typeAmount': 'Escribe el importe.',
    'svc.more.merge': 'Unir otro pedido', 'svc.more.refund': 'Devolución', 'svc.more.suggestions': 'Motivos sugeridos',
    'svc.more.line': 'Línea', 'svc.more.discountWhat': 'Sobre todo el pedido o sobre una línea:', 'svc.more.wholeOrder': 'Todo el pedido',
    'svc.more.kind': 'Tipo de descuento', 'svc.more.percent': 'Porcentaje', 'svc.more.applyDiscount': 'Aplicar descuento',
    'svc.more.discounted': 'Descuento aplicado.',
    'svc.more.nothingToVoid': 'No hay líneas enviadas. Las que no se han enviado se quitan con “−” en el pedido.',
    'svc.more.refundFirst': 'Este pedido tiene pagos: devuélvelos antes.', 'svc.more.wasMade': '¿Se llegó a preparar?',
    'svc.more.made': 'Preparado (merma)', 'svc.more.notMade': 'No preparado (vuelve al stock)', 'svc.more.voidLine': 'Anular línea',
    'svc.more.voidOrderNow': 'Anular el pedido #{number}', 'svc.more.lineVoided': 'Línea anulada.',
    'svc.more.orderVoided': 'Pedido #{number} anulado.', 'svc.more.moveTo': 'Pasar el pedido a:', 'svc.more.moved': 'Pasado a {table}.',
    'svc.more.mergeWhich': 'Traer las líneas de este pedido:', 'svc.more.merged': 'Pedidos unidos.',
    'svc.more.noOthers': 'No hay otro pedido abierto.', 'svc.more.noPayments': 'No hay pagos que devolver.', 'svc.more.payment': 'Pago',
    'svc.more.howMuch': 'Cuánto', 'svc.more.allOfIt': 'Todo', 'svc.more.part': 'Una parte', 'svc.more.refundNow': 'Devolver',
    'svc.more.handBack': 'Devuelve {amount} en efectivo.', 'svc.more.refundedCard': 'Devuelto a la tarjeta: {amount}.',
  },
  en: {
    'svc.more.noFreeTable': 'No table is free.', 'svc.more.refundWhat': '{amount} goes back to the guest.',
    'svc.more.tipKept': 'The tip ({tip}) is not refunded: tips are never refunded.', 'svc.more.title': 'Order options',
    'svc.more.customer': 'Customer name', 'svc.more.actions': 'What to do', 'svc.more.none': '', 'svc.more.discount': 'Discount',
    'svc.more.void': 'Void a line', 'svc.more.voidOrder': 'Void the order', 'svc.more.move': 'Move to a table',
    'svc.more.typeAmount': 'Type the amount.',
    'svc.more.merge': 'Merge another order', 'svc.more.refund': 'Refund', 'svc.more.suggestions': 'Suggested reasons', 'svc.more.line': 'Line',
    'svc.more.discountWhat': 'On the whole order or on one line:', 'svc.more.wholeOrder': 'Whole order', 'svc.more.kind': 'Kind of discount',
    'svc.more.percent': 'Percent', 'svc.more.applyDiscount': 'Apply discount', 'svc.more.discounted': 'Discount applied.',
    'svc.more.nothingToVoid': 'No line has been sent. Lines not sent yet are removed with “−” in the order.',
    'svc.more.refundFirst': 'This order has payments: refund them first.', 'svc.more.wasMade': 'Was it made?', 'svc.more.made': 'Made (waste)',
    'svc.more.notMade': 'Not made (back to stock)', 'svc.more.voidLine': 'Void line', 'svc.more.voidOrderNow': 'Void order #{number}',
    'svc.more.lineVoided': 'Line voided.', 'svc.more.orderVoided': 'Order #{number} voided.', 'svc.more.moveTo': 'Move the order to:',
    'svc.more.moved': 'Moved to {table}.', 'svc.more.mergeWhich': 'Bring the lines of this order in:', 'svc.more.merged': 'Orders merged.',
    'svc.more.noOthers': 'No other open order.', 'svc.more.noPayments': 'No payment to refund.', 'svc.more.payment': 'Payment',
    'svc.more.howMuch': 'How much', 'svc.more.allOfIt': 'All of it', 'svc.more.part': 'Part of it', 'svc.more.refundNow': 'Refund',
    'svc.more.handBack': 'Hand back {amount} in cash.', 'svc.more.refundedCard': '{amount} refunded to the card.',
  },
});

type Task = 'none' | 'discount' | 'void' | 'voidOrder' | 'move' | 'merge' | 'refund';

export function MorePanel() {
  const o = order.value;
  const d = draft.value;
  const [task, setTask] = useState<Task>('none');
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLElement>(null);
  // a panel over the menu: Escape goes back to the menu
  useEffect(() => {
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape' && !e.defaultPrevented && !prompt.value) mode.value = { kind: 'menu' }; };
    window.addEventListener('keydown', key);
    // the focus comes into the panel as it opens, and back to its button as it closes
    box.current?.focus();
    return () => {
      window.removeEventListener('keydown', key);
      const at = document.activeElement;
      if (!at || at === document.body || box.current?.contains(at)) {
        requestAnimationFrame(() => document.querySelector<HTMLElement>('.sv-more-open')?.focus());
      }
    };
  }, []);
  if (!d) return null;
  const open = !o || o.status === 'open';
  const done = (next: Order, text: string) => {
    rebase(next);
    setTask('none');
    setNote(text);
  };
  const run = async (fn: () => Promise<void>) => {
    if (busy.value) return;
    busy.value = true;
    setError(null);
    try { await fn(); } catch (e) { setError(failure(e)); } finally { busy.value = false; }
  };
  const tasks: Task[] = open ? (o ? ['discount', 'void', 'voidOrder', 'move', 'merge', 'refund'] : ['move']) : ['refund'];
  return (
    <section class="sv-more" aria-label={t('svc.more.title')} tabIndex={-1} ref={box}>
      <header class="sv-row">
        <h2 class="sv-grow">{t('svc.more.title')}</h2>
        <Button onClick={() => (mode.value = { kind: 'menu' })}>{t('svc.common.back')}</Button>
      </header>
      {open && (
        <div class="sv-row sv-wrap">
          <TextField label={t('svc.more.customer')} value={d.customerName} maxLength={80} onValue={(v) => change((x) => ({ ...x, customerName: v }))} />
          <TextField label={t('svc.more.notes')} value={d.notes} maxLength={300} onValue={(v) => change((x) => ({ ...x, notes: v }))} />
        </div>
      )}
      <div class="sv-row sv-wrap" role="group" aria-label={t('svc.more.actions')}>
        {tasks.map((k) => (
          <Button key={k} class={task === k ? 'sv-on' : ''} aria-pressed={task === k} onClick={() => { setTask(task === k ? 'none' : k); setError(null); setNote(null); }}>
            {t(`svc.more.${k}`)}
          </Button>
        ))}
      </div>
      {note && <p class="sv-ok" role="status">{note}</p>}
      {error && <p class="sv-error" role="alert">{error}</p>}
      {o && task === 'discount' && <DiscountForm o={o} done={done} close={() => setTask('none')} />}
      {o && task === 'void' && <VoidForm o={o} done={done} close={() => setTask('none')} whole={false} />}
      {o && task === 'voidOrder' && <VoidForm o={o} done={(n, t) => { done(n, t); leaveOrder(); }} close={() => setTask('none')} whole />}
      {task === 'move' && <MoveForm run={run} done={(n) => done(n, t('svc.more.moved', { table: n.tableName ?? '' }))} />}
      {o && task === 'merge' && <MergeForm o={o} run={run} done={(n) => done(n, t('svc.more.merged'))} />}
      {o && task === 'refund' && <RefundForm o={o} done={done} close={() => setTask('none')} />}
    </section>
  );
}

type Run = (fn: () => Promise<void>) => Promise<void>;

/** The reason every adjustment needs: a field of the frame's form, with the usual ones a tap away. */
const reasonField = (): FieldDef => ({ name: 'reason', kind: 'text', label: t('svc.more.reason'), required: true, maxLength: 120 });
/** A few choices as buttons: fields of the frame's form, each error at its buttons. */
const pick = (name: string, label: string, options: { value: string; label: string }[], more: Partial<FieldDef> = {}): FieldDef =>
  ({ name, kind: 'choice', buttons: true, label, options, ...more });
/** A line as an option: its name isolated, with what it comes to. */
const lineOption = (i: OrderItem) => ({ value: i.id, label: `${i.quantity} × ${isolate(i.name)} ${money(i.subtotalCents)}` });

function Suggestions({ kind, form }: { kind: 'discount' | 'void' | 'refund'; form: DataForm }) {
  return (
    <div class="sv-row sv-wrap" role="group" aria-label={t('svc.more.suggestions')}>
      {suggestions(kind).map((s) => <Button class="sv-chip" key={s} onClick={() => form.set('reason', s)}>{s}</Button>)}
    </div>
  );
}

/** What the form asks before it can go: an amount typed on the keypad. */
const missing = (text: string) => new AppError('missing_pick', text, 0);

const PERCENTS = [5, 10, 15, 20, 50, 100];

function DiscountForm({ o, done, close }: { o: Order; done: (o: Order, t: string) => void; close: () => void }) {
  const [fixed, setFixed] = useState<number | null>(0);
  const live = o.items.filter((i) => !i.voidedAt && !i.paid);
  const form = useDataForm((raw) => [
    pick('target', t('svc.more.discountWhat'), [{ value: '', label: t('svc.more.wholeOrder') }, ...live.map(lineOption)]),
    pick('kind', t('svc.more.kind'), [{ value: 'percent', label: t('svc.more.percent') }, { value: 'fixed', label: t('svc.more.amount') }], {
      required: true,
      under: raw.kind === 'fixed' ? <AmountField label={t('svc.more.amount')} cents={fixed} onChange={setFixed} /> : undefined,
    }),
    ...(raw.kind === 'percent' ? [pick('percent', t('svc.more.percent'), PERCENTS.map((p) => ({ value: String(p), label: `${p} %` })), { required: true })] : []),
    reasonField(),
  ], { target: '', kind: 'percent', percent: '10', reason: '' });
  const save = () => form.submit(async (v) => {
    const kind = v.kind as 'percent' | 'fixed';
    if (kind === 'fixed' && !fixed) throw missing(t('svc.more.typeAmount'));
    const itemId = v.target as string | null;
    const body = { ...(itemId ? { itemId } : {}), kind, value: kind === 'percent' ? Number(v.percent) * 100 : fixed ?? 0, reason: v.reason as string };
    const r = await gated((g) => onShown(o, (v) => api.discountOrder(o.id, body, { ...g.opts, ...v })));
    if (r) done(r, t('svc.more.discounted'));
    return r;
  });
  return (
    <FormView form={form} inset label={t('svc.more.discount')} saveLabel={t('svc.more.applyDiscount')} onSave={save} onCancel={close}
      after={<Suggestions kind="discount" form={form} />} />
  );
}

function VoidForm({ o, done, close, whole }: { o: Order; done: (o: Order, t: string) => void; close: () => void; whole: boolean }) {
  const setting = useSettings().data?.inventory.voidMadeDefault ?? 'ask';
  const lines = o.items.filter((i) => !i.voidedAt && !i.paid && !!i.sentAt);
  const sentOf = (itemId: unknown) => (whole ? o.items.some((i) => !i.voidedAt && i.sentAt) : !!o.items.find((i) => i.id === itemId)?.sentAt);
  const form = useDataForm((raw) => [
    ...(whole ? [] : [pick('line', t('svc.more.line'), lines.map(lineOption), { required: true })]),
    ...(sentOf(raw.line) ? [pick('made', t('svc.more.wasMade'), [{ value: 'made', label: t('svc.more.made') }, { value: 'notMade', label: t('svc.more.notMade') }], { required: true, path: 'wasMade' })] : []),
    reasonField(),
  ], { line: '', made: setting === 'waste' ? 'made' : setting === 'return' ? 'notMade' : '', reason: '' });
  const save = () => form.submit(async (v) => {
    const sent = sentOf(v.line);
    const body = { reason: v.reason as string, ...(sent && v.made ? { wasMade: v.made === 'made' } : {}) };
    const r = await gated((g) => onShown(o, (m) => (whole ? api.voidOrder(o.id, body, { ...g.opts, ...m }) : api.voidItem(o.id, v.line as string, body, { ...g.opts, ...m }))));
    if (r) done(r, whole ? t('svc.more.orderVoided', { number: o.number }) : t('svc.more.lineVoided'));
    return r;
  });
  if (!whole && lines.length === 0) return <p class="sv-hint">{t('svc.more.nothingToVoid')}</p>;
  return (
    <FormView form={form} inset label={whole ? t('svc.more.voidOrder') : t('svc.more.void')} onSave={save} onCancel={close}
      saveLabel={whole ? t('svc.more.voidOrderNow', { number: o.number }) : t('svc.more.voidLine')}
      before={whole && o.paidCents > 0 ? <p class="sv-hint">{t('svc.more.refundFirst')}</p> : undefined}
      after={<Suggestions kind="void" form={form} />} />
  );
}

function MoveForm({ run, done }: { run: Run; done: (o: Order) => void }) {
  const f = useFloor().data;
  const d = draft.value!;
  const free = (f?.tables ?? []).filter((x) => !x.openOrderId && !x.joinedTo && x.id !== d.tableId).sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const areas = [...(f?.areas ?? [])].sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  return (
    <div class="sv-form" role="group" aria-label={t('svc.more.move')}>
      <p>{t('svc.more.moveTo')}</p>
      {/* by room: two rooms may both have a table 4 */}
      {areas.map((a) => {
        const here = free.filter((x) => x.areaId === a.id);
        if (here.length === 0) return null;
        return (
          <div key={a.id} role="group" aria-label={a.name}>
            <h3><Name text={a.name} /></h3>
            <div class="sv-row sv-wrap">
              {here.map((tb) => (
                <Button key={tb.id} class="sv-choice" aria-label={`${a.name}: ${tb.name}`} onClick={() => run(async () => {
                  change((x) => ({ ...x, type: 'dine_in', tableId: tb.id }));
                  const o = await save();
                  if (o) done(o);
                })}><Name text={tb.name} /></Button>
              ))}
            </div>
          </div>
        );
      })}
      {free.length === 0 && <p class="sv-hint">{t('svc.more.noFreeTable')}</p>}
    </div>
  );
}

function MergeForm({ o, run, done }: { o: Order; run: Run; done: (o: Order) => void }) {
  const others = (useOpenOrders().data ?? []).filter((x) => x.id !== o.id);
  return (
    <div class="sv-form" role="group" aria-label={t('svc.more.merge')}>
      <p>{t('svc.more.mergeWhich')}</p>
      <div class="sv-row sv-wrap">
        {others.map((x) => (
          <Button key={x.id} class="sv-choice" onClick={() => run(async () => {
            const r = await api.mergeOrder(o.id, x.id);
            done(r);
          })}>#{x.number} {x.tableName ?? x.customerName ? <Name text={x.tableName ?? x.customerName} /> : t(`svc.type.${x.type}`)} <small>{money(x.totalCents)}</small></Button>
        ))}
        {others.length === 0 && <p class="sv-hint">{t('svc.more.noOthers')}</p>}
      </div>
    </div>
  );
}

function RefundForm({ o, done, close }: { o: Order; done: (o: Order, t: string) => void; close: () => void }) {
  const [amount, setAmount] = useState<number | null>(0);
  const methodOf = (p: Payment) => `${t(`svc.method.${p.method}` as any)} ${money(p.amountCents)}${p.refundedCents ? ` (${t('svc.order.refunded')} ${money(p.refundedCents)})` : ''}`;
  const form = useDataForm((raw) => [
    pick('payment', t('svc.more.payment'), o.payments.map((p) => ({ value: p.id, label: methodOf(p) })), { required: true }),
    pick('much', t('svc.more.howMuch'), [{ value: 'all', label: t('svc.more.allOfIt') }, { value: 'part', label: t('svc.more.part') }], {
      required: true,
      under: raw.much === 'part' ? <AmountField label={t('svc.more.amount')} cents={amount} onChange={setAmount} /> : undefined,
    }),
    reasonField(),
  ], { payment: o.payments.length === 1 ? o.payments[0].id : '', much: 'all', reason: '' });
  const pay = o.payments.find((p) => p.id === form.raw.payment);
  const whole = form.raw.much !== 'part';
  const save = () => form.submit(async (v) => {
    if (v.much === 'part' && !amount) throw missing(t('svc.more.typeAmount'));
    const body = { reason: v.reason as string, ...(v.much === 'part' ? { amountCents: amount ?? 0 } : {}) };
    const r = await gated((g) => onShown(null, () => api.refundPayment(v.payment as string, body, g.opts)));
    if (!r) return null;
    const text = r.refund.method === 'cash' ? t('svc.more.handBack', { amount: money(r.refund.amountCents) }) : t('svc.more.refundedCard', { amount: money(r.refund.amountCents) });
    done(r.order, text);
    return r;
  });
  if (o.payments.length === 0) return <p class="sv-hint">{t('svc.more.noPayments')}</p>;
  return (
    <FormView form={form} inset label={t('svc.more.refund')} saveLabel={t('svc.more.refundNow')} onSave={save} onCancel={close}
      after={<>
        {pay && <p class="sv-hint" role="status">{refundNote(pay, whole ? null : amount)}</p>}
        <Suggestions kind="refund" form={form} />
      </>} />
  );
}

/** What a refund gives back, said before it is made: the tip stays with whoever got it. */
function refundNote(p: Payment, part: number | null): string {
  const text = t('svc.more.refundWhat', { amount: money(part ?? p.refundableCents) });
  return p.tipCents > 0 ? `${text} ${t('svc.more.tipKept', { tip: money(p.tipCents) })}` : text;
}
