// Taking an order: the menu on the left, the cart with the hub's totals on
// the right. What is typed lives in the draft until the hub has it; leaving
// the screen keeps the draft, so nothing typed is lost.
import { Component, type ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { can, locale, money, navigate, registerMessages, t, time, unprintedOf, useFloor, useMenu } from '../app';
import { Button, Name, plain, ToastDock } from '../ui';
import { desk } from './desk';
import type { Draft, Entry } from './cart';
import { LineEditor } from './line';
import { failure, tableTitle } from './messages';
import { MenuGrid, menuTab } from './menu';
import { MorePanel } from './more';
import { PayPanel } from './pay';
import { PrintFailures } from './reprint';
import { quoted, requote } from './quote';

const {
  addToTaken, busy, draft, error: actionError, fewer, keepAsTakeout, leaveOrder, mode, more, note: sentNote, order, printBill,
  saveOnly, sendNow, setCovers, taken, toPay,
} = desk;

registerMessages({
  es: {
    'svc.order.moreBelow': '{n} {n|línea más|líneas más} abajo: desplaza la lista', 'svc.order.tipOf': 'propina {amount}',
    'svc.order.tips': 'Propinas (aparte de la cuenta)', 'svc.order.noMenu': 'La carta aún no tiene platos.',
    'svc.order.makeMenu': 'Crear platos en Gestión', 'svc.order.askMenu': 'Pide al dueño o a un encargado que añada platos en Gestión.',
    'svc.status.open': 'abierto', 'svc.status.paid': 'pagado', 'svc.status.voided': 'anulado', 'svc.status.merged': 'unido',
    'svc.line.paid': 'Pagada', 'svc.order.table': 'Mesa {table}', 'svc.order.covers': '{n} {n|comensal|comensales}',
    'svc.order.guests': 'Comensales', 'svc.order.howMany': '¿Cuántos comensales?', 'svc.order.cart': 'Pedido',
    'svc.order.backToFloor': 'Volver a la sala', 'svc.order.lines': 'Líneas',
    'svc.order.empty': 'Toca los platos de la izquierda para añadirlos.', 'svc.order.totals': 'Totales', 'svc.order.included': 'incluido', 'svc.order.subtotal': 'Subtotal',
    'svc.order.total': 'Total', 'svc.order.discount': 'Descuento', 'svc.order.paid': 'Pagado', 'svc.order.balance': 'Falta por pagar',
    'svc.order.unsaved': 'Líneas nuevas, sin enviar', 'svc.order.totalSaved': 'Total sin las líneas nuevas', 'svc.order.pay': 'Cobrar', 'svc.order.save': 'Guardar',
    'svc.order.bill': 'Imprimir cuenta', 'svc.order.more': 'Más acciones', 'svc.order.saved': 'Pedido #{number} guardado.',
    'svc.order.taken': 'Otra pantalla ya abrió una orden en esta mesa. Estas líneas aún no están en ella.',
    'svc.order.addToTaken': 'Añadirlas a esa orden', 'svc.order.asTakeout': 'Dejarlas como para llevar',
    'svc.order.quoting': 'Calculando…', 'svc.order.unprinted': 'Lo que no se imprimió',
    'svc.order.billPrinting': 'Se está imprimiendo la cuenta…', 'svc.order.copyPrinting': 'Se está imprimiendo una copia…',
    'svc.order.billPrinted': 'Cuenta impresa.', 'svc.order.copyPrinted': 'Copia impresa.',
    'svc.order.billAgain': 'Revisa la impresora (papel, tapa, cable) y vuelve a imprimir la cuenta.',
    'svc.order.copyAgain': 'Revisa la impresora (papel, tapa, cable) y vuelve a imprimir la copia.',
    'svc.print.whatToDo': 'Las líneas están enviadas y se ven en la pantalla de cocina. Comprueba que la impresora está encendida, con papel y conectada, y avisa a cocina.',
  },
  en: {
    'svc.order.moreBelow': '{n} more {n|line|lines} below: scroll the list', 'svc.order.tipOf': 'tip {amount}',
    'svc.order.tips': 'Tips (on top of the bill)', 'svc.order.noMenu': 'The menu has no dishes yet.',
    'svc.order.makeMenu': 'Make dishes in the back office', 'svc.order.askMenu': 'Ask the owner or a manager to add dishes in the back office.',
    'svc.status.open': 'open', 'svc.status.paid': 'paid', 'svc.status.voided': 'voided', 'svc.status.merged': 'merged', 'svc.line.paid': 'Paid',
    'svc.order.table': 'Table {table}', 'svc.order.covers': '{n} {n|guest|guests}', 'svc.order.guests': 'Guests',
    'svc.order.howMany': 'How many guests?', 'svc.order.cart': 'Order', 'svc.order.backToFloor': 'Back to the floor',
    'svc.order.lines': 'Lines', 'svc.order.empty': 'Tap dishes on the left to add them.', 'svc.order.totals': 'Totals', 'svc.order.subtotal': 'Subtotal',
    'svc.order.included': 'included', 'svc.order.total': 'Total', 'svc.order.discount': 'Discount', 'svc.order.paid': 'Paid',
    'svc.order.balance': 'Still due', 'svc.order.unsaved': 'New lines, not sent yet', 'svc.order.totalSaved': 'Total without the new lines', 'svc.order.pay': 'Pay', 'svc.order.save': 'Save',
    'svc.order.bill': 'Print bill', 'svc.order.more': 'More actions', 'svc.order.saved': 'Order #{number} saved.',
    'svc.order.taken': 'Another screen opened an order on this table first. These lines are not on it yet.',
    'svc.order.addToTaken': 'Add them to that order', 'svc.order.asTakeout': 'Keep them as a takeout',
    'svc.order.quoting': 'Calculating…', 'svc.order.unprinted': 'What did not print',
    'svc.order.billPrinting': 'The bill is printing…', 'svc.order.copyPrinting': 'A copy is printing…',
    'svc.order.billPrinted': 'The bill is printed.', 'svc.order.copyPrinted': 'The copy is printed.',
    'svc.order.billAgain': 'Check the printer (paper, cover, cable) and print the bill again.',
    'svc.order.copyAgain': 'Check the printer (paper, cover, cable) and print the copy again.',
    'svc.print.whatToDo': 'The lines are sent and show on the kitchen screen. Check that the printer is on, has paper and is connected, and tell the kitchen.',
  },
});

// ------------------------------------------------------------ the screen

export function OrderView() {
  const d = draft.value;
  useEffect(() => requote(d), [d]);
  // another order starts on the first category
  useEffect(() => () => { menuTab.value = null; }, []);
  // the screen that opened this one is gone (a table opened with Enter): the focus comes here, not to the page
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const at = document.activeElement;
    if (at && at !== document.body && at.isConnected) return;
    const el = box.current;
    (el?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]') ?? el?.querySelector<HTMLElement>('.sv-lines'))?.focus();
  }, []);
  if (!d) return null;
  const m = mode.value;
  return (
    <div class="sv-order" ref={box}>
      <section class={`sv-order-left ${m.kind === 'pay' ? 'sv-paying' : ''}`}>
        {m.kind === 'menu' && <Apart><MenuGrid /></Apart>}
        {m.kind === 'line' && <LineEditor entry={m.entry} isNew={m.isNew} />}
        {m.kind === 'pay' && <PayPanel />}
        {m.kind === 'more' && <MorePanel />}
      </section>
      <Cart d={d} />
    </div>
  );
}

/**
 * Renders its children once: they follow their own state and data, not this
 * screen's renders (a tap redraws the cart, not the whole menu).
 */
class Apart extends Component<{ children: ComponentChildren }> {
  shouldComponentUpdate() { return false; }
  render() { return this.props.children; }
}

function Cart({ d }: { d: Draft }) {
  const o = order.value;
  const { q, lines: priced } = quoted.value;
  const menu = useMenu().data;
  const products = useMemo(() => new Map((menu?.products ?? []).map((p) => [p.id, p])), [menu]);
  const floor = useFloor().data;
  const closed = o && o.status !== 'open';
  const itemsById = new Map((o?.items ?? []).map((i) => [i.id, i]));
  const unsent = d.entries.filter((e) => !e.fixed);
  // a price belongs to the line it was quoted for: entries change by being replaced
  const priceOf = new Map(priced.map((e, i) => [e, q?.lines[i]]));
  const fresh = priced.length === unsent.length && unsent.every((e, i) => priced[i] === e);
  const title = d.tableId ? tableTitle(o?.tableName ?? floor?.tables.find((x) => x.id === d.tableId)?.name ?? '') : t(`svc.type.${d.type}`);
  const changed = d.dirty && unsent.length > 0;
  const [coversOpen, setCoversOpen] = useState(false);
  // lines out of view below: said under the list, so nobody takes a scrolled list for the whole order
  const lines = useRef<HTMLUListElement>(null);
  const [below, setBelow] = useState(0);
  const measure = () => {
    const ul = lines.current;
    if (!ul) return;
    const bottom = ul.getBoundingClientRect().top + ul.clientHeight;
    setBelow([...ul.children].filter((li) => li.getBoundingClientRect().top >= bottom - 4).length);
  };
  // measured when the lines change, and whenever the list or a line changes size (the guests' keys
  // closing, a note above the totals coming or going, a line's choices quoted): not on every answer
  useEffect(() => {
    measure();
    const ul = lines.current;
    if (!ul || typeof ResizeObserver === 'undefined') return;
    // once more a frame later: a size change can move the scroll (clamped) after its own callback
    const watch = new ResizeObserver(() => { measure(); requestAnimationFrame(measure); });
    watch.observe(ul);
    for (const li of ul.children) watch.observe(li);
    return () => watch.disconnect();
  }, [d.entries, closed]);
  const askCovers = !o && d.type === 'dine_in' && d.covers == null;
  const unprinted = unprintedOf(o?.id).length > 0;
  return (
    <aside class="sv-cart" aria-label={t('svc.order.cart')}>
      <header class="sv-cart-head">
        <Button onClick={leaveOrder} aria-label={t('svc.order.backToFloor')}>←</Button>
        <div class="sv-grow">
          <h2><Name text={title} />{o && <span class="sv-nowrap">{` · #${o.number}`}</span>}</h2>
          <span class="sv-table-sub">
            {[d.covers ? t('svc.order.covers', { n: d.covers }) : '', o ? time(o.createdAt) : '', closed ? t(`svc.status.${o!.status}` as any) : ''].filter(Boolean).join(' · ')}
          </span>
        </div>
        {!closed && d.type === 'dine_in' && (
          <Button aria-expanded={coversOpen || askCovers} onClick={() => setCoversOpen(!coversOpen)}>{t('svc.order.guests')}</Button>
        )}
      </header>
      {(askCovers || coversOpen) && !closed && (
        <div class="sv-covers" role="group" aria-label={t('svc.order.howMany')}>
          <span>{t('svc.order.howMany')}</span>
          {[1, 2, 3, 4, 5, 6, 7, 8].map((n) => (
            <button key={n} class={`sv-key sv-small ${d.covers === n ? 'sv-on' : ''}`} aria-label={t('svc.order.covers', { n })}
              onClick={() => { setCovers(n); setCoversOpen(false); }}>{n}</button>
          ))}
        </div>
      )}
      <ul class="sv-lines" aria-label={t('svc.order.lines')} tabIndex={0} ref={lines} onScroll={measure}>
        {d.entries.map((e) => {
          const item = e.itemId ? itemsById.get(e.itemId) : undefined;
          const ql = priceOf.get(e);
          const mods = (item?.modifiers ?? ql?.modifiers ?? []).map((x) => x.name)
            .concat((item?.ingredients ?? ql?.ingredients ?? []).map((x) => (x.change === 'remove' ? t('svc.line.without', { name: x.name }) : t('svc.line.extra', { name: x.name }))));
          return (
            <Line key={e.key} e={e} known={products.has(e.productId)} closed={!!closed} name={item?.name ?? ql?.name ?? products.get(e.productId)?.name ?? '…'}
              mods={mods.join(', ')} price={item && !(d.dirty && !e.fixed) ? item.subtotalCents : ql?.subtotalCents}
              // an order paid whole has every line paid, however the money was taken
              state={item && (item.paid || (o?.status === 'paid' && !item.voidedAt)) ? 'paid' : item?.kitchenStatus ?? 'new'} lang={locale.value} />
          );
        })}
        {d.entries.length === 0 && <EmptyOrder />}
      </ul>
      {/* its place is kept: were the list to grow as it goes, a line could show only while it is said to be hidden */}
      <p class="sv-more-below" aria-hidden="true" style={below > 0 ? undefined : { visibility: 'hidden' }}>{below > 0 ? t('svc.order.moreBelow', { n: below }) : '\u00a0'}</p>
      {/* both corners of this screen are busy (header, buttons): toasts go between the lines and the totals */}
      <ToastDock dismissLabel={t('app.dismiss')} />
      <Totals changed={changed} fresh={fresh} />
      {sentNote.value && <p class="sv-ok" role="status">{sentNote.value}</p>}
      {/* what did not print scrolls in a box of its own: the lines and the buttons keep their room */}
      <div class="sv-notices" tabIndex={unprinted ? 0 : undefined} aria-label={unprinted ? t('svc.order.unprinted') : undefined}>
        <PrintFailures key={o?.id} orderId={o?.id} open={!closed} />
      </div>
      {taken.value && !o && <Taken />}
      {/* one box for one cause: the quote's failure already says the hub is away */}
      {actionError.value && !taken.value && !(quoted.value.error != null && failure(quoted.value.error) === actionError.value) && <p class="sv-error" role="alert">{actionError.value}</p>}
      {!closed && (
        <div class="sv-actions">
          <Button variant="primary" size="lg" disabled={busy.value || unsent.length === 0} onClick={() => sendNow()}>{t('svc.order.send')}</Button>
          {can('take_payments') && (
            <Button size="lg" class="sv-pay" disabled={busy.value || d.entries.length === 0} onClick={toPay}>{t('svc.order.pay')}</Button>
          )}
          <Button disabled={busy.value || !d.dirty || d.entries.length === 0} onClick={saveOnly}>{t('svc.order.save')}</Button>
          <Button disabled={busy.value || d.entries.length === 0} onClick={printBill}>{t('svc.order.bill')}</Button>
          <Button class="sv-more-open" aria-pressed={mode.value.kind === 'more'} onClick={() => (mode.value = mode.value.kind === 'more' ? { kind: 'menu' } : { kind: 'more' })}>{t('svc.order.more')}</Button>
        </div>
      )}
      {closed && (
        <div class="sv-actions">
          <Button disabled={busy.value} onClick={printBill}>{t('svc.order.copy')}</Button>
          <Button class="sv-more-open" onClick={() => (mode.value = { kind: 'more' })}>{t('svc.order.more')}</Button>
        </div>
      )}
    </aside>
  );
}

interface LineProps {
  e: Entry; known: boolean; closed: boolean; name: string; mods: string; price: number | undefined; state: string;
  /** its words follow the language */
  lang: string;
}

/**
 * One line of the cart, drawn again only when what it shows changes: a tap
 * redraws its own line and the totals, not the whole order.
 */
class Line extends Component<LineProps> {
  shouldComponentUpdate(next: LineProps) {
    const p = this.props as LineProps;
    return (Object.keys(next) as (keyof LineProps)[]).some((k) => next[k] !== p[k]);
  }
  render({ e, known, closed, name, mods, price, state }: LineProps) {
    return (
      <li class={`sv-line ${e.fixed ? 'sv-fixed' : ''}`}>
        <button class="sv-line-main" disabled={e.fixed || closed}
          onClick={() => known && (mode.value = { kind: 'line', entry: e, isNew: false })}>
          <span class="sv-grow">
            <span class="sv-line-name"><span class="sv-qty">{e.quantity} × </span><bdi dir="auto">{plain(name)}</bdi>{e.fixed && <span class="sv-said">, {t("svc.line.sent")}</span>}</span>
            {mods && <span class="sv-line-mods">{mods}</span>}
            {/* the quotes go with the note: never on lines of their own */}
            {e.notes && <span class="sv-line-mods"><Name text={`“${e.notes}”`} /></span>}
            {e.fixed && <span class={`sv-badge sv-k-${state}`}>{state === 'paid' ? t('svc.line.paid') : t(`svc.kitchen.${state}` as any)}</span>}
          </span>
          <span class="sv-line-price">{price != null ? money(price) : ''}</span>
        </button>
        {!e.fixed && !closed && (
          <span class="sv-steps">
            <button class="sv-step" aria-label={t('svc.line.fewer', { name })}
              onClick={() => fewer(e.key)}>−</button>
            <button class="sv-step" aria-label={t('svc.line.more', { name })}
              onClick={() => more(e.key)}>+</button>
          </span>
        )}
      </li>
    );
  }
}

/** The table got an order on another screen first: these lines go onto it, or away as a takeout. */
function Taken() {
  return (
    <div class="sv-warn" role="alert">
      <p>{t('svc.order.taken')}</p>
      <div class="sv-row sv-wrap">
        <Button variant="primary" disabled={busy.value} onClick={addToTaken}>{t('svc.order.addToTaken')}</Button>
        <Button disabled={busy.value} onClick={keepAsTakeout}>{t('svc.order.asTakeout')}</Button>
      </div>
    </div>
  );
}

function Totals({ changed, fresh }: { changed: boolean; fresh: boolean }) {
  const o = order.value;
  // an older cart's quote stands in while the next one is on its way, never once that one failed
  const { q: shown, error: quoteError } = quoted.value;
  const q = fresh || quoteError == null ? shown : null;
  if (!o) {
    return (
      <dl class="sv-totals" aria-label={t('svc.order.totals')}>
        {/* prices before tax: the subtotal the bill prints, then the taxes on it */}
        {q && !q.taxInclusive && q.taxes.length > 0 && <Row k={t('svc.order.subtotal')} v={money(q.subtotalCents)} />}
        {q && q.taxes.map((x) => <Row key={x.taxRateId} k={`${x.name}${q.taxInclusive ? ` (${t('svc.order.included')})` : ''}`} v={money(x.taxCents)} />)}
        {/* lines with no answer yet: never a total of nothing */}
        <Row big k={t('svc.order.total')} v={q ? money(q.totalCents) : quoteError ? '—' : draft.value?.entries.length ? t('svc.order.quoting') : money(0)} />
        {quoteError != null && <p class="sv-error" role="alert">{failure(quoteError)}</p>}
      </dl>
    );
  }
  return (
    <dl class="sv-totals" aria-label={t('svc.order.totals')}>
      {!o.taxInclusive && o.taxes.length > 0 && <Row k={t('svc.order.subtotal')} v={money(o.subtotalCents)} />}
      {o.discountCents > 0 && <Row k={t('svc.order.discount')} v={money(-o.discountCents)} />}
      {o.taxes.map((x) => <Row key={x.taxRateId} k={`${x.name}${o.taxInclusive ? ` (${t('svc.order.included')})` : ''}`} v={money(x.taxCents)} />)}
      {/* the hub's total is of what it holds: said so while lines typed here are not in it */}
      <Row big k={changed ? t('svc.order.totalSaved') : t('svc.order.total')} v={money(o.totalCents)} />
      {o.paidCents > 0 && <Row k={t('svc.order.paid')} v={money(o.paidCents)} />}
      {o.payments.map((p) => (
        <Row key={p.id} small k={`${t(`svc.method.${p.method}` as any)} · ${time(p.createdAt)}`}
          v={`${money(p.amountCents)}${p.tipCents ? ` + ${t('svc.order.tipOf', { amount: money(p.tipCents) })}` : ''}${p.refundedCents ? ` · ${t('svc.order.refunded')} ${money(p.refundedCents)}` : ''}`} />
      ))}
      {o.tipCents > 0 && <Row k={t('svc.order.tips')} v={money(o.tipCents)} />}
      {o.refundedCents > 0 && <Row k={t('svc.order.refunded')} v={money(o.refundedCents)} />}
      {o.status === 'open' && o.paidCents > 0 && <Row big k={t('svc.order.balance')} v={money(o.balanceCents)} />}
      {changed && <Row k={t('svc.order.unsaved')} v={q ? `+${money(q.totalCents)}` : quoteError ? '—' : '…'} />}
      {changed && quoteError != null && <p class="sv-error" role="alert">{failure(quoteError)}</p>}
    </dl>
  );
}

function Row({ k, v, big, small }: { k: string; v: string; big?: boolean; small?: boolean }) {
  return (
    <div class={`sv-total-row ${big ? 'sv-total-big' : ''} ${small ? 'sv-total-small' : ''}`}>
      <dt>{k}</dt>
      <dd>{v}</dd>
    </div>
  );
}

/** What an empty cart needs: dishes to tap, or, on a menu without dishes, the way to make them. */
function EmptyOrder() {
  const m = useMenu().data;
  if (m && m.products.length === 0) {
    return (
      <li class="sv-empty">
        <p>{t('svc.order.noMenu')}</p>
        {can('manage_menu') ? <Button onClick={() => navigate('office/menu')}>{t('svc.order.makeMenu')}</Button> : <p>{t('svc.order.askMenu')}</p>}
      </li>
    );
  }
  return <li class="sv-empty">{t('svc.order.empty')}</li>;
}
