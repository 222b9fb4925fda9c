// The cash-drawer shift: open with the float, cash in and out, "No sale",
// the X report, and the close: count first, then (for those who may see
// reports) what was expected; the Z report after.
import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { AppError, can, FormView, money, quantityFromText, quantityText, registerMessages, t, time, useDataForm, useLoad } from '../app';
import { Button, Name } from '../ui';
import * as api from './api';
import { gated } from './gate';
import { failure } from './messages';
import { AmountField } from './pad';
import type { ShiftReport } from './types';

registerMessages({
  es: {
    'svc.shift.badCash': 'El efectivo contado no es un importe: corrígelo.', 'svc.report.refunded': 'Devuelto ({method})',
    'svc.report.kept': '{method} tras devoluciones', 'svc.common.confirm': 'Confirmar', 'svc.shift.opened': 'Turno abierto.',
    'svc.shift.current': 'Turno actual', 'svc.shift.title': 'Turno {n}', 'svc.shift.since': 'Abierto desde las {time} por {name}',
    'svc.shift.movements': 'Entradas y salidas de caja', 'svc.shift.kind.in': 'Entrada', 'svc.shift.kind.out': 'Salida',
    'svc.shift.cashIn': 'Entrada de caja', 'svc.shift.cashOut': 'Salida de caja', 'svc.shift.noSale': 'Sin venta',
    'svc.shift.drawerOpened': 'Se está abriendo el cajón.', 'svc.shift.x': 'Informe X', 'svc.shift.close': 'Cerrar turno',
    'svc.shift.print': 'Imprimir informe X', 'svc.shift.printZ': 'Imprimir informe Z', 'svc.shift.printed': 'Se está imprimiendo el informe.', 'svc.shift.printWhat': 'imprimir el informe del turno',
    'svc.shift.count': 'Cuenta el cajón', 'svc.shift.countHint': 'Cuenta el efectivo del cajón y escribe el total.',
    'svc.shift.blindHint': 'Cuenta el efectivo del cajón y escribe el total. Verás lo esperado cuando el turno esté cerrado.',
    'svc.shift.counted': 'Efectivo contado', 'svc.shift.ingredients': 'Recuento rápido de ingredientes (opcional)',
    'svc.shift.onHand': 'hay {qty}', 'svc.shift.countOf': 'Recuento de {name} ({unit})',
    'svc.shift.badCount': 'Los recuentos marcados no son números: corrígelos o bórralos.', 'svc.shift.closeNow': 'Cerrar el turno',
    'svc.report.orders': 'Pedidos', 'svc.report.gross': 'Ventas brutas', 'svc.report.discounts': 'Descuentos', 'svc.report.net': 'Ventas netas',
    'svc.report.tax': 'Impuestos', 'svc.report.total': 'Cobrado en pedidos pagados (sin restar devoluciones)',
    'svc.report.tips': 'Propinas (aparte de las ventas)', 'svc.report.voids': 'Líneas anuladas', 'svc.report.cashSales': 'Ventas en efectivo',
    'svc.report.cashInOut': 'Entradas / salidas', 'svc.report.cashRefunds': 'Devoluciones en efectivo',
    'svc.report.expected': 'Esperado en el cajón', 'svc.report.overShort': 'Sobrante / faltante',
  },
  en: {
    'svc.shift.badCash': 'The counted cash is not an amount: correct it.', 'svc.report.refunded': 'Refunded ({method})',
    'svc.report.kept': '{method} after refunds', 'svc.common.confirm': 'Confirm', 'svc.shift.opened': 'Shift opened.',
    'svc.shift.current': 'Current shift', 'svc.shift.title': 'Shift {n}', 'svc.shift.since': 'Open since {time} by {name}',
    'svc.shift.movements': 'Cash in and out', 'svc.shift.kind.in': 'In', 'svc.shift.kind.out': 'Out', 'svc.shift.cashIn': 'Cash in',
    'svc.shift.cashOut': 'Cash out', 'svc.shift.noSale': 'No sale', 'svc.shift.drawerOpened': 'The drawer is opening.',
    'svc.shift.x': 'X report', 'svc.shift.close': 'Close shift', 'svc.shift.print': 'Print X report', 'svc.shift.printZ': 'Print Z report',
    'svc.shift.printed': 'The report is printing.', 'svc.shift.printWhat': 'print the shift report', 'svc.shift.count': 'Count the drawer',
    'svc.shift.countHint': 'Count the cash in the drawer and type the total.',
    'svc.shift.blindHint': 'Count the cash in the drawer and type the total. You see what was expected once the shift is closed.',
    'svc.shift.counted': 'Counted cash', 'svc.shift.ingredients': 'Quick count of ingredients (optional)', 'svc.shift.onHand': '{qty} on hand',
    'svc.shift.countOf': '{name} counted ({unit})', 'svc.shift.badCount': 'The marked counts are not numbers: correct them or clear them.',
    'svc.shift.closeNow': 'Close the shift', 'svc.report.orders': 'Orders', 'svc.report.gross': 'Gross sales',
    'svc.report.discounts': 'Discounts', 'svc.report.net': 'Net sales', 'svc.report.tax': 'Taxes',
    'svc.report.total': 'Charged on paid orders (refunds not taken off)', 'svc.report.tips': 'Tips (on top of sales)',
    'svc.report.voids': 'Voided lines', 'svc.report.cashSales': 'Cash sales', 'svc.report.cashInOut': 'Cash in / out',
    'svc.report.cashRefunds': 'Cash refunds', 'svc.report.expected': 'Expected in drawer', 'svc.report.overShort': 'Over / short',
  },
});

type Task = 'none' | 'in' | 'out' | 'x' | 'close';
/** Where a word about an action shows: beside the control that was pressed. */
type Spot = 'open' | 'bar' | 'x' | 'z';

export function ShiftView() {
  const current = useLoad(api.currentShift, [], { live: ['shifts'] });
  const cur = current.data;
  const refreshShift = current.reload;
  const [task, setTask] = useState<Task>('none');
  const [report, setReport] = useState<ShiftReport | null>(null);
  const [said, setSaid] = useState<{ at: Spot; text: string; error: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const [float, setFloat] = useState<number | null>(0);
  const setNote = (text: string, at: Spot = 'bar') => setSaid({ at, text, error: false });
  const run = async (at: Spot, fn: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setSaid(null);
    try { await fn(); } catch (e) { setSaid({ at, text: failure(e), error: true }); } finally { setBusy(false); }
  };
  const s = cur?.shift;
  const noSale = () => run('bar', async () => {
    const ok = await gated((t) => api.openDrawer(t.opts));
    if (ok !== null) setNote(t('svc.shift.drawerOpened'));
  });
  // a role that may not print the report is offered a manager's approval, as for the close
  const print = (at: Spot, shiftId: string) => run(at, async () => {
    const ok = await gated((g) => api.printShiftReport(shiftId, g.opts), t('svc.shift.printWhat'));
    if (ok !== null) setNote(t('svc.shift.printed'), at);
  });

  return (
    <div class="sv-shift">
      {!s && (
        <section class="sv-card" aria-label={t('svc.shift.open')}>
          <h2>{t('svc.shift.none')}</h2>
          {report && <Report r={report} blind={false} />}
          {can('open_shift') ? (
            <>
              <AmountField label={t('svc.shift.float')} cents={float} onChange={setFloat} />
              <Button variant="primary" size="lg" disabled={busy || float === null} onClick={() => run('open', async () => {
                if (float === null) return;
                await api.openShift(float);
                setReport(null);
                await refreshShift();
                setNote(t('svc.shift.opened'));
              })}>{t('svc.shift.open')}</Button>
            </>
          ) : <p class="sv-hint">{t('svc.shift.askManager')}</p>}
          <Answer said={said} at="open" />
        </section>
      )}
      {s && (
        <>
          <section class="sv-card" aria-label={t('svc.shift.current')}>
            <h2>{t('svc.shift.title', { n: s.number })}</h2>
            <p>{t('svc.shift.since', { time: time(s.openedAt), name: s.openedByName ?? '' })} · {t('svc.shift.float')}: {money(s.openingFloatCents)}</p>
            {cur!.movements.length > 0 && (
              <ul class="sv-list" aria-label={t('svc.shift.movements')}>
                {cur!.movements.map((m) => <li key={m.id}>{time(m.createdAt)} · {t(`svc.shift.kind.${m.kind}` as any)} {money(m.amountCents)} · <Name text={m.reason} /></li>)}
              </ul>
            )}
            <div class="sv-row sv-wrap">
              <Button class={`${task === 'in' ? 'sv-on' : ''}`} aria-pressed={task === 'in'} onClick={() => setTask(task === 'in' ? 'none' : 'in')}>{t('svc.shift.cashIn')}</Button>
              <Button class={`${task === 'out' ? 'sv-on' : ''}`} aria-pressed={task === 'out'} onClick={() => setTask(task === 'out' ? 'none' : 'out')}>{t('svc.shift.cashOut')}</Button>
              <Button disabled={busy} onClick={noSale}>{t('svc.shift.noSale')}</Button>
              <Button class={`${task === 'x' ? 'sv-on' : ''}`} aria-pressed={task === 'x'} onClick={() => run('bar', async () => {
                if (task === 'x') { setTask('none'); return; }
                const r = await gated((t) => api.shiftReport(s.id, t.opts));
                if (r) { setReport(r); setTask('x'); }
              })}>{t('svc.shift.x')}</Button>
              <span class="sv-grow" />
              <Button variant="danger" class={`${task === 'close' ? 'sv-on' : ''}`} aria-pressed={task === 'close'} onClick={() => setTask(task === 'close' ? 'none' : 'close')}>{t('svc.shift.close')}</Button>
            </div>
            <Answer said={said} at="bar" />
          </section>
          {(task === 'in' || task === 'out') && <Movement kind={task} shiftId={s.id} done={(text) => { setTask('none'); setNote(text); refreshShift(); }} />}
          {task === 'x' && report && (
            <section class="sv-card" aria-label={t('svc.shift.x')}>
              <Report r={report} blind={false} />
              <Button disabled={busy} onClick={() => print('x', s.id)}>{t('svc.shift.print')}</Button>
              <Answer said={said} at="x" />
            </section>
          )}
          {task === 'close' && <CloseForm shiftId={s.id} done={(r) => { setReport(r); setTask('none'); refreshShift(); }} />}
        </>
      )}
      {!s && report && (
        <div class="stack">
          <Button disabled={busy} onClick={() => print('z', report.shift.id)}>{t('svc.shift.printZ')}</Button>
          <Answer said={said} at="z" />
        </div>
      )}
    </div>
  );
}

/** What the last action answered, beside its control, scrolled into view with it. */
function Answer({ said, at }: { said: { at: Spot; text: string; error: boolean } | null; at: Spot }) {
  const ref = useRef<HTMLParagraphElement>(null);
  const shown = said && said.at === at ? said : null;
  useEffect(() => { if (shown) ref.current?.scrollIntoView({ block: 'nearest' }); }, [shown]);
  if (!shown) return null;
  return shown.error
    ? <p ref={ref} class="sv-error" role="alert">{shown.text}</p>
    : <p ref={ref} class="sv-ok" role="status">{shown.text}</p>;
}

function Movement({ kind, shiftId, done }: { kind: 'in' | 'out'; shiftId: string; done: (t: string) => void }) {
  const [amount, setAmount] = useState<number | null>(0);
  const form = useDataForm([{ name: 'reason', kind: 'text', label: t('svc.more.reason'), required: true, maxLength: 120 }], { reason: '' });
  const label = t(kind === 'in' ? 'svc.shift.cashIn' : 'svc.shift.cashOut');
  const save = () => form.submit(async (v) => {
    if (!amount) throw new AppError('missing_amount', t('svc.more.typeAmount'), 0);
    await api.cashMovement(shiftId, kind, amount, v.reason as string);
    done(t(kind === 'in' ? 'svc.shift.cashInDone' : 'svc.shift.cashOutDone', { amount: money(amount) }));
    return true;
  });
  return (
    <section class="sv-card" aria-label={label}>
      <FormView form={form} inset label={label} saveLabel={t('svc.common.confirm')} onSave={save}
        before={<AmountField label={t('svc.more.amount')} cents={amount} onChange={setAmount} />} />
    </section>
  );
}

function CloseForm({ shiftId, done }: { shiftId: string; done: (r: ShiftReport) => void }) {
  const [counted, setCounted] = useState<number | null>(0);
  const [counts, setCounts] = useState<Record<string, string>>({});
  const form = useDataForm([{ name: 'notes', kind: 'text', label: t('svc.more.notes'), maxLength: 300 }], { notes: '' });
  const ingredients = useLoad(() => (can('manage_inventory') ? api.listIngredients() : Promise.resolve(null)), []).data;
  const badCount = (v: string | undefined) => !!v && v.trim() !== '' && quantityFromText(v) === null;
  const submit = () => form.submit(async (v) => {
    if (counted === null) throw new AppError('bad_cash', t('svc.shift.badCash'), 0);
    // a count that is no number is not dropped: the shift closes once, with what was meant
    if (Object.values(counts).some(badCount)) throw new AppError('bad_count', t('svc.shift.badCount'), 0);
    const ingredientCounts = Object.entries(counts)
      .map(([ingredientId, c]) => ({ ingredientId, countedMilli: c.trim() === '' ? null : quantityFromText(c) }))
      .filter((c): c is { ingredientId: string; countedMilli: number } => c.countedMilli !== null);
    const notes = (v.notes as string | null) ?? '';
    const body = { countedCashCents: counted, ...(notes ? { notes } : {}), ...(ingredientCounts.length ? { ingredientCounts } : {}) };
    const r = await gated((g) => api.closeShift(shiftId, body, g.opts));
    // the shift is closed from here on: the report lives with the screen, not this form
    if (r) done(r);
    return r;
  });
  return (
    <section class="sv-card" aria-label={t('svc.shift.close')}>
      <FormView form={form} inset label={t('svc.shift.count')} title={t('svc.shift.count')} saveLabel={t('svc.shift.closeNow')} onSave={submit}
        before={<>
          <p class="sv-hint">{can('view_reports') ? t('svc.shift.countHint') : t('svc.shift.blindHint')}</p>
          <AmountField label={t('svc.shift.counted')} cents={counted} onChange={setCounted} />
        </>}
        after={<>
      {ingredients && ingredients.length > 0 && (
        <details class="sv-group">
          <summary>{t('svc.shift.ingredients')}</summary>
          <div class="sv-counts">
            {ingredients.map((i) => (
              <label key={i.id} class="sv-field">
                <Name text={i.name} /> <small>({t('svc.shift.onHand', { qty: `${quantityText(i.onHandMilli)} ${i.baseUnit}` })})</small>
                <input inputMode="decimal" value={counts[i.id] ?? ''} aria-label={t('svc.shift.countOf', { name: i.name, unit: i.baseUnit })} aria-invalid={badCount(counts[i.id]) ? 'true' : undefined}
                  onInput={(e) => setCounts({ ...counts, [i.id]: (e.currentTarget as HTMLInputElement).value })} />
              </label>
            ))}
          </div>
        </details>
      )}
        </>} />
    </section>
  );
}

export function Report({ r, blind }: { r: ShiftReport; blind: boolean }) {
  const d = r.drawer;
  const z = r.kind.toLowerCase() === 'z' || r.shift.closedAt != null;
  return (
    <div class="sv-report" aria-label={t(z ? 'svc.shift.z' : 'svc.shift.x')}>
      <h3>{t(z ? 'svc.shift.z' : 'svc.shift.x')} · {t('svc.shift.title', { n: r.shift.number })}</h3>
      <dl class="sv-totals">
        <RRow k={t('svc.report.orders')} v={String(r.sales.orders)} />
        <RRow k={t('svc.report.gross')} v={money(r.sales.grossCents)} />
        <RRow k={t('svc.report.discounts')} v={money(r.sales.discountCents)} />
        <RRow k={t('svc.report.net')} v={money(r.sales.netCents)} />
        <RRow k={t('svc.report.tax')} v={money(r.sales.taxCents)} />
        <RRow k={t('svc.report.total')} v={money(r.sales.totalCents)} big />
        {r.methods.map((m) => (
          <Fragment key={m.method}>
            <RRow k={`${t(`svc.method.${m.method}` as any)} (${m.count})`} v={money(m.amountCents)} />
            {m.refundedCents !== 0 && <RRow k={t('svc.report.refunded', { method: t(`svc.method.${m.method}` as any) })} v={money(-m.refundedCents)} />}
            {m.refundedCents !== 0 && <RRow k={t('svc.report.kept', { method: t(`svc.method.${m.method}` as any) })} v={money(m.keptCents)} />}
          </Fragment>
        ))}
        <RRow k={t('svc.report.tips')} v={money(r.tipsCents)} />
        <RRow k={t('svc.report.voids')} v={`${r.voids.items} · ${money(r.voids.itemsCents)}`} />
        <RRow k={t('svc.shift.float')} v={money(d.openingFloatCents)} />
        <RRow k={t('svc.report.cashSales')} v={money(d.cashSalesCents)} />
        <RRow k={t('svc.report.cashInOut')} v={`${money(d.cashInCents)} / ${money(d.cashOutCents)}`} />
        <RRow k={t('svc.report.cashRefunds')} v={money(d.cashRefundsCents)} />
        {!blind && <RRow k={t('svc.report.expected')} v={money(d.expectedCents)} big />}
        {d.countedCents != null && <RRow k={t('svc.shift.counted')} v={money(d.countedCents)} />}
        {d.overShortCents != null && <RRow k={t('svc.report.overShort')} v={money(d.overShortCents)} big />}
      </dl>
    </div>
  );
}

function RRow({ k, v, big }: { k: string; v: string; big?: boolean }) {
  return <div class={`sv-total-row ${big ? 'sv-total-big' : ''}`}><dt>{k}</dt><dd>{v}</dd></div>;
}
