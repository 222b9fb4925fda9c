// The cash-drawer shift: open with the float, cash in and out, "No sale",
// the X report, and the close: count first, then (for those who may see
// reports) what was expected; the Z report after.
import { Fragment } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import * as api from './api';
import { can, clock, money, parseDecimal } from './frame';
import { gated } from './gate';
import { Intent } from './keys';
import { AmountField } from './pad';
import { refreshShift, shift } from './state';
import { errText, qty, tr } from './text';
import type { Ingredient, ShiftReport } from './types';

type Task = 'none' | 'in' | 'out' | 'x' | 'close';

export function ShiftView() {
  const cur = shift.value;
  const [task, setTask] = useState<Task>('none');
  const [report, setReport] = useState<ShiftReport | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [float, setFloat] = useState<number | null>(0);
  useEffect(() => { refreshShift(); }, []);
  const run = async (fn: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setNote(null);
    try { await fn(); } catch (e) { setError(errText(e)); } finally { setBusy(false); }
  };
  const s = cur?.shift;
  const noSale = () => run(async () => {
    const ok = await gated((t) => api.openDrawer(t.opts));
    if (ok !== null) setNote(tr('shift.drawerOpened'));
  });

  return (
    <div class="sv-shift">
      {error && <p class="sv-error" role="alert">{error}</p>}
      {note && <p class="sv-ok" role="status">{note}</p>}
      {!s && (
        <section class="sv-card" aria-label={tr('shift.open')}>
          <h2>{tr('shift.none')}</h2>
          {report && <Report r={report} blind={false} />}
          {can('open_shift') ? (
            <>
              <AmountField label={tr('shift.float')} cents={float} onChange={setFloat} />
              <button class="sv-btn sv-primary sv-big" disabled={busy || float === null} onClick={() => run(async () => {
                if (float === null) return;
                await api.openShift(float);
                setReport(null);
                await refreshShift();
                setNote(tr('shift.opened'));
              })}>{tr('shift.open')}</button>
            </>
          ) : <p class="sv-hint">{tr('shift.askManager')}</p>}
        </section>
      )}
      {s && (
        <>
          <section class="sv-card" aria-label={tr('shift.current')}>
            <h2>{tr('shift.title', { n: s.number })}</h2>
            <p>{tr('shift.since', { time: clock(s.openedAt), name: s.openedByName ?? '' })} · {tr('shift.float')}: {money(s.openingFloatCents)}</p>
            {cur!.movements.length > 0 && (
              <ul class="sv-list" aria-label={tr('shift.movements')}>
                {cur!.movements.map((m) => <li key={m.id}>{clock(m.createdAt)} · {tr(`shift.kind.${m.kind}` as any)} {money(m.amountCents)} · {m.reason}</li>)}
              </ul>
            )}
            <div class="sv-row sv-wrap">
              <button class={`sv-btn ${task === 'in' ? 'sv-on' : ''}`} aria-pressed={task === 'in'} onClick={() => setTask(task === 'in' ? 'none' : 'in')}>{tr('shift.cashIn')}</button>
              <button class={`sv-btn ${task === 'out' ? 'sv-on' : ''}`} aria-pressed={task === 'out'} onClick={() => setTask(task === 'out' ? 'none' : 'out')}>{tr('shift.cashOut')}</button>
              <button class="sv-btn" disabled={busy} onClick={noSale}>{tr('shift.noSale')}</button>
              <button class={`sv-btn ${task === 'x' ? 'sv-on' : ''}`} aria-pressed={task === 'x'} onClick={() => run(async () => {
                if (task === 'x') { setTask('none'); return; }
                const r = await gated((t) => api.shiftReport(s.id, t.opts));
                if (r) { setReport(r); setTask('x'); }
              })}>{tr('shift.x')}</button>
              <span class="sv-grow" />
              <button class={`sv-btn sv-danger ${task === 'close' ? 'sv-on' : ''}`} aria-pressed={task === 'close'} onClick={() => setTask(task === 'close' ? 'none' : 'close')}>{tr('shift.close')}</button>
            </div>
          </section>
          {(task === 'in' || task === 'out') && <Movement kind={task} shiftId={s.id} done={(t) => { setTask('none'); setNote(t); refreshShift(); }} />}
          {task === 'x' && report && (
            <section class="sv-card" aria-label={tr('shift.x')}>
              <Report r={report} blind={false} />
              <button class="sv-btn" disabled={busy} onClick={() => run(async () => { await api.printShiftReport(s.id); setNote(tr('shift.printed')); })}>{tr('shift.print')}</button>
            </section>
          )}
          {task === 'close' && <CloseForm shiftId={s.id} done={(r) => { setReport(r); setTask('none'); refreshShift(); }} />}
        </>
      )}
      {!s && report && (
        <button class="sv-btn" disabled={busy} onClick={() => run(async () => { await api.printShiftReport(report.shift.id); setNote(tr('shift.printed')); })}>{tr('shift.printZ')}</button>
      )}
    </div>
  );
}

function Movement({ kind, shiftId, done }: { kind: 'in' | 'out'; shiftId: string; done: (t: string) => void }) {
  const [amount, setAmount] = useState<number | null>(0);
  const [reason, setReason] = useState('');
  const [error, setError] = useState<string | null>(null);
  const intent = useMemo(() => new Intent(), []);
  return (
    <section class="sv-card" aria-label={tr(kind === 'in' ? 'shift.cashIn' : 'shift.cashOut')}>
      <AmountField label={tr('more.amount')} cents={amount} onChange={setAmount} />
      <label class="sv-field">{tr('more.reason')}<input value={reason} maxLength={120} onInput={(e) => setReason((e.currentTarget as HTMLInputElement).value)} /></label>
      {error && <p class="sv-error" role="alert">{error}</p>}
      <button class="sv-btn sv-primary" disabled={!amount || !reason.trim()} onClick={async () => {
        if (!amount) return;
        try {
          await intent.run((key) => api.cashMovement(shiftId, kind, amount, reason.trim(), { key }));
          done(tr(kind === 'in' ? 'shift.cashInDone' : 'shift.cashOutDone', { amount: money(amount) }));
        } catch (e) { setError(errText(e)); }
      }}>{tr('common.confirm')}</button>
    </section>
  );
}

function CloseForm({ shiftId, done }: { shiftId: string; done: (r: ShiftReport) => void }) {
  const [counted, setCounted] = useState<number | null>(0);
  const [notes, setNotes] = useState('');
  const [ingredients, setIngredients] = useState<Ingredient[] | null>(null);
  const [counts, setCounts] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const intent = useMemo(() => new Intent(), []);
  useEffect(() => { if (can('manage_inventory')) api.listIngredients().then(setIngredients, () => setIngredients(null)); }, []);
  const badCount = (v: string | undefined) => !!v && v.trim() !== '' && parseDecimal(v, 3) === null;
  const submit = async () => {
    setError(null);
    if (counted === null) return setError(tr('shift.badCash'));
    // a count that is no number is not dropped: the shift closes once, with what was meant
    if (Object.values(counts).some(badCount)) return setError(tr('shift.badCount'));
    const ingredientCounts = Object.entries(counts)
      .map(([ingredientId, v]) => ({ ingredientId, countedMilli: v.trim() === '' ? null : parseDecimal(v, 3) }))
      .filter((c): c is { ingredientId: string; countedMilli: number } => c.countedMilli !== null);
    const body = { countedCashCents: counted, ...(notes.trim() ? { notes: notes.trim() } : {}), ...(ingredientCounts.length ? { ingredientCounts } : {}) };
    try {
      const r = await intent.run((key) => gated((t) => api.closeShift(shiftId, body, t.opts), key));
      // the shift is closed from here on: the report lives with the screen, not this form
      if (r) done(r);
    } catch (e) { setError(errText(e)); }
  };
  return (
    <section class="sv-card" aria-label={tr('shift.close')}>
      <h2>{tr('shift.count')}</h2>
      <p class="sv-hint">{can('view_reports') ? tr('shift.countHint') : tr('shift.blindHint')}</p>
      <AmountField label={tr('shift.counted')} cents={counted} onChange={setCounted} />
      <label class="sv-field">{tr('more.notes')}<input value={notes} maxLength={300} onInput={(e) => setNotes((e.currentTarget as HTMLInputElement).value)} /></label>
      {ingredients && ingredients.length > 0 && (
        <details class="sv-group">
          <summary>{tr('shift.ingredients')}</summary>
          <div class="sv-counts">
            {ingredients.map((i) => (
              <label key={i.id} class="sv-field">
                {i.name} <small>({tr('shift.onHand', { qty: qty(i.onHandMilli, i.baseUnit) })})</small>
                <input inputMode="decimal" value={counts[i.id] ?? ''} aria-label={tr('shift.countOf', { name: i.name, unit: i.baseUnit })} aria-invalid={badCount(counts[i.id]) ? 'true' : undefined}
                  onInput={(e) => setCounts({ ...counts, [i.id]: (e.currentTarget as HTMLInputElement).value })} />
              </label>
            ))}
          </div>
        </details>
      )}
      {error && <p class="sv-error" role="alert">{error}</p>}
      <button class="sv-btn sv-danger sv-big" onClick={submit}>{tr('shift.closeNow')}</button>
    </section>
  );
}

export function Report({ r, blind }: { r: ShiftReport; blind: boolean }) {
  const d = r.drawer;
  const z = r.kind.toLowerCase() === 'z' || r.shift.closedAt != null;
  return (
    <div class="sv-report" aria-label={tr(z ? 'shift.z' : 'shift.x')}>
      <h3>{tr(z ? 'shift.z' : 'shift.x')} · {tr('shift.title', { n: r.shift.number })}</h3>
      <dl class="sv-totals">
        <RRow k={tr('report.orders')} v={String(r.sales.orders)} />
        <RRow k={tr('report.gross')} v={money(r.sales.grossCents)} />
        <RRow k={tr('report.discounts')} v={money(r.sales.discountCents)} />
        <RRow k={tr('report.net')} v={money(r.sales.netCents)} />
        <RRow k={tr('report.tax')} v={money(r.sales.taxCents)} />
        <RRow k={tr('report.total')} v={money(r.sales.totalCents)} big />
        {r.methods.map((m) => (
          <Fragment key={m.method}>
            <RRow k={`${tr(`method.${m.method}` as any)} (${m.count})`} v={money(m.amountCents)} />
            {m.refundedCents !== 0 && <RRow k={tr('report.refunded', { method: tr(`method.${m.method}` as any) })} v={`−${money(m.refundedCents)}`} />}
            {m.refundedCents !== 0 && <RRow k={tr('report.kept', { method: tr(`method.${m.method}` as any) })} v={money(m.amountCents - m.refundedCents)} />}
          </Fragment>
        ))}
        <RRow k={tr('report.tips')} v={money(r.tipsCents)} />
        <RRow k={tr('report.voids')} v={`${r.voids.items} · ${money(r.voids.itemsCents)}`} />
        <RRow k={tr('shift.float')} v={money(d.openingFloatCents)} />
        <RRow k={tr('report.cashSales')} v={money(d.cashSalesCents)} />
        <RRow k={tr('report.cashInOut')} v={`${money(d.cashInCents)} / ${money(d.cashOutCents)}`} />
        <RRow k={tr('report.cashRefunds')} v={money(d.cashRefundsCents)} />
        {!blind && <RRow k={tr('report.expected')} v={money(d.expectedCents)} big />}
        {d.countedCents != null && <RRow k={tr('shift.counted')} v={money(d.countedCents)} />}
        {d.overShortCents != null && <RRow k={tr('report.overShort')} v={money(d.overShortCents)} big />}
      </dl>
    </div>
  );
}

function RRow({ k, v, big }: { k: string; v: string; big?: boolean }) {
  return <div class={`sv-total-row ${big ? 'sv-total-big' : ''}`}><dt>{k}</dt><dd>{v}</dd></div>;
}
