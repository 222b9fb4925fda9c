// Reports: the dashboard (read again every minute while shown), sales of a
// period with its breakdowns and CSV exports, stock, usage, food cost, and the
// shifts with their X and Z reports. Every figure is the hub's.
import { dateTime, formats, money, shortDay, t, toAppError, time, useLoad, type AppError, FormView, dateText, useDataForm, RecordTable } from '../app';
import { useState } from 'preact/hooks';
import { Banner, Button, Name } from '../ui';
import { bo, type FoodCostLine, type BreakdownLine, type Dashboard, type ReportBody, type SalesSummary, type Shift } from './api';
import { BarChart, ErrorNote, Loading, Page, qty, useEvery, TabRow, costColumns } from './kit';

type Tab = 'dashboard' | 'sales' | 'stock' | 'usage' | 'foodcost' | 'shifts';
const TABS: Tab[] = ['dashboard', 'sales', 'stock', 'usage', 'foodcost', 'shifts'];

export function ReportsScreen() {
  const [tab, setTab] = useState<Tab>('dashboard');
  return (
    <Page title={t('bo.rep.title')}>
      <TabRow label={t('bo.rep.title')} tabs={TABS} current={tab} onPick={setTab} text={(x) => t(`bo.rep.tab.${x}`)} />
      {tab === 'dashboard' && <DashboardView />}
      {tab === 'sales' && <SalesView />}
      {tab === 'stock' && <StockView />}
      {tab === 'usage' && <UsageView />}
      {tab === 'foodcost' && <FoodCostView />}
      {tab === 'shifts' && <ShiftsView />}
    </Page>
  );
}

// Calendar days in the location's time zone, without a date library.
function wall(ms: number, zone: string) {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).formatToParts(new Date(ms));
  const n = (k: string) => Number(parts.find((p) => p.type === k)?.value);
  return { y: n('year'), m: n('month'), d: n('day'), h: n('hour'), min: n('minute'), s: n('second') };
}

/** The instant of local midnight of the day y-m-d (months from 1; days may overflow). */
export function localMidnight(y: number, m: number, d: number, zone: string): number {
  const guess = Date.UTC(y, m - 1, d);
  let at = guess;
  for (let i = 0; i < 3; i++) {
    const w = wall(at, zone);
    const off = Date.UTC(w.y, w.m - 1, w.d, w.h, w.min, w.s) - at;
    at = guess - off;
  }
  return at;
}

/** The period of "today", "7d", "30d": from local midnight 0, 6 or 29 days ago to now + 1 ms. */
export function windowPeriod(days: number, now: number, zone: string): { from: number; to: number } {
  const w = wall(now, zone);
  return { from: localMidnight(w.y, w.m, w.d - days + 1, zone), to: now + 1 };
}

/** A custom range of whole days, first and last included ("2026-12-01"). */
export function dayRange(first: string, last: string, zone: string): { from: number; to: number } | null {
  const a = /^(\d{4})-(\d{2})-(\d{2})$/.exec(first);
  const b = /^(\d{4})-(\d{2})-(\d{2})$/.exec(last);
  if (!a || !b) return null;
  const from = localMidnight(+a[1], +a[2], +a[3], zone);
  const to = localMidnight(+b[1], +b[2], +b[3] + 1, zone);
  return to > from ? { from, to } : null;
}

function today(zone: string): string {
  const w = wall(Date.now(), zone);
  return `${w.y}-${String(w.m).padStart(2, '0')}-${String(w.d).padStart(2, '0')}`;
}

function Figures({ s, tips }: { s: SalesSummary; tips?: number }) {
  const cells: [string, string][] = [
    [t('bo.rep.orders'), String(s.orders)],
    [t('bo.rep.total'), money(s.totalCents)],
    [t('bo.rep.net'), money(s.netCents)],
    [t('bo.rep.tax'), money(s.taxCents)],
    [t('bo.rep.gross'), money(s.grossCents)],
    [t('bo.rep.discounts'), money(s.discountCents)],
    [t('bo.rep.avgTicket'), money(s.averageTicketCents)],
  ];
  if (tips !== undefined) cells.push([t('bo.rep.tips'), money(tips)]);
  return (
    <dl class="bo-figures">
      {cells.map(([k, v]) => (
        <div key={k} class="card bo-figure">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function Breakdown({ title, rows, chart }: { title: string; rows: BreakdownLine[]; chart?: boolean }) {
  return (
    <section class="card stack pane" aria-label={title}>
      <h2>{title}</h2>
      {rows.length === 0 ? (
        <p class="muted">{t('bo.rep.nothing')}</p>
      ) : (
        <>
          {chart && <BarChart captionHidden title={title} rows={rows.slice(0, 10).map((r) => ({ label: r.label || t('bo.rep.noLabel'), value: r.netCents }))} text={money} />}
          <RecordTable
            label={title}
            rows={rows}
            rowKey={(r) => r.label}
            columns={[
              { label: t('bo.name'), cell: (r) => <Name text={r.label || t('bo.rep.noLabel')} /> },
              { label: t('bo.rep.qty'), cell: (r) => r.quantity, end: true },
              { label: t('bo.rep.net'), cell: (r) => money(r.netCents), end: true, nowrap: true },
            ]}
          />
        </>
      )}
    </section>
  );
}

function Methods({ body }: { body: Pick<ReportBody, 'methods'> }) {
  return (
    <section class="card stack pane bo-fit" aria-label={t('bo.rep.methods')}>
      <h2>{t('bo.rep.methods')}</h2>
      <RecordTable
        label={t('bo.rep.methods')}
        rows={body.methods}
        rowKey={(m) => m.method}
        empty={t('bo.rep.nothing')}
        columns={[
          { label: t('bo.rep.method'), cell: (m) => t(`bo.rep.method.${m.method}`) },
          { label: t('bo.rep.count'), cell: (m) => m.count, end: true },
          { label: t('bo.rep.amount'), cell: (m) => money(m.amountCents), end: true, nowrap: true },
          { label: t('bo.rep.tips'), cell: (m) => money(m.tipCents), end: true, nowrap: true },
          { label: t('bo.rep.refunded'), cell: (m) => money(m.refundedCents), end: true, nowrap: true },
        ]}
      />
    </section>
  );
}

function DashboardView() {
  const data = useLoad(bo.dashboard);
  useEvery(60_000, () => void data.reload());
  return <Loading of={data}>{(d) => <DashboardBody d={d} />}</Loading>;
}

function DashboardBody({ d }: { d: Dashboard }) {
  const hours = d.byHour.map((h) => ({ label: h.label, value: h.netCents }));
  return (
    <div class="stack">
      <p class="muted" role="status">{t('bo.rep.asOf', { time: time(Date.now()) })}</p>
      <Figures s={d.today} tips={d.tipsCents} />
      <p class="muted">{t('bo.rep.vsPrevious', { total: money(d.previous.totalCents), orders: d.previous.orders })}</p>
      <dl class="bo-figures">
        <div class="card bo-figure"><dt>{t('bo.rep.openOrders')}</dt><dd>{d.openOrders} · {money(d.openOrdersCents)}</dd></div>
        <div class="card bo-figure"><dt>{t('bo.rep.tables')}</dt><dd>{t('bo.rep.tablesBusy', { busy: d.tablesBusy, total: d.tablesTotal })}</dd></div>
        <div class="card bo-figure"><dt>{t('bo.rep.requests')}</dt><dd>{d.pendingRequests}</dd></div>
        <div class="card bo-figure"><dt>{t('bo.rep.voids')}</dt><dd>{t('bo.rep.voidsValue', { items: d.voids.items, amount: money(d.voids.itemsCents), orders: d.voids.orders })}</dd></div>
        <div class="card bo-figure"><dt>{t('bo.rep.shift')}</dt><dd>{d.shift ? t('bo.rep.shiftOpen', { n: d.shift.number, time: time(d.shift.openedAt) }) : t('bo.rep.noShift')}</dd></div>
      </dl>
      <div class="bo-split">
        <section class="card stack pane bo-grow" aria-label={t('bo.rep.byHour')}>
          {hours.length ? <BarChart columns title={t('bo.rep.byHour')} rows={hours} text={money} /> : <p class="muted">{t('bo.rep.nothing')}</p>}
        </section>
        <section class="card stack pane bo-grow" aria-label={t('bo.rep.lastDays')}>
          <BarChart columns title={t('bo.rep.lastDays')} rows={d.lastDays.map((x) => ({ label: shortDay(x.label), value: x.netCents }))} text={money} />
        </section>
      </div>
      <div class="bo-split">
        <Breakdown title={t('bo.rep.topProducts')} rows={d.topProducts} chart />
        <Methods body={d} />
      </div>
      {d.lowStock.length > 0 && (
        <section class="card stack pane" aria-label={t('bo.rep.lowStock')}>
          <h2>{t('bo.rep.lowStock')}</h2>
          <ul class="bo-list">
            {d.lowStock.map((l) => (
              <li key={l.ingredientId} class="bo-row">
                <span class="grow"><Name text={l.name} /></span>
                <span>{qty(l.onHandMilli, l.baseUnit)} / {qty(l.lowStockMilli, l.baseUnit)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

const EXPORTS = ['orders', 'products', 'categories', 'staff', 'days'] as const;

/** Fetches a CSV with the bearer header and saves it as a download. */
async function saveCsv(from: number, to: number, kind: string, name: string): Promise<void> {
  const res = await bo.exportSales(from, to, kind);
  const blob = new Blob([await res.arrayBuffer()], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

function PeriodPicker({ onPeriod }: { onPeriod: (p: { from: number; to: number; label: string }) => void }) {
  const zone = formats.value.timezone;
  const [which, setWhich] = useState<'today' | '7d' | '30d' | 'custom'>('today');
  const pick = (w: 'today' | '7d' | '30d') => {
    setWhich(w);
    onPeriod({ ...windowPeriod(w === 'today' ? 1 : w === '7d' ? 7 : 30, Date.now(), zone), label: w });
  };
  return (
    <div class="stack">
      <div class="row" role="group" aria-label={t('bo.rep.period')}>
        {(['today', '7d', '30d'] as const).map((w) => (
          <Button key={w} variant={which === w ? 'primary' : 'secondary'} aria-pressed={which === w} onClick={() => pick(w)}>{t(`bo.rep.period.${w}`)}</Button>
        ))}
        <Button variant={which === 'custom' ? 'primary' : 'secondary'} aria-pressed={which === 'custom'} onClick={() => setWhich('custom')}>{t('bo.rep.period.custom')}</Button>
      </div>
      {which === 'custom' && <DaysForm onPeriod={onPeriod} />}
    </div>
  );
}

/** A range of whole days, typed as the restaurant writes dates. */
function DaysForm({ onPeriod }: { onPeriod: (p: { from: number; to: number; label: string }) => void }) {
  const zone = formats.value.timezone;
  const f = useDataForm(
    [
      { name: 'first', kind: 'date', label: t('bo.rep.first'), required: true },
      { name: 'last', kind: 'date', label: t('bo.rep.last'), required: true, check: (v, all) => (all.first && String(v) < String(all.first) ? t('bo.rep.badRange') : null) },
    ],
    { first: dateText(today(zone)), last: dateText(today(zone)) },
  );
  const show = () =>
    void f.submit(async (v) => {
      const r = dayRange(v.first as string, v.last as string, zone);
      if (r) onPeriod({ ...r, label: `${v.first}_${v.last}` });
    });
  return <FormView inset asks form={f} label={t('bo.rep.period.custom')} onSave={show} saveLabel={t('bo.rep.show')} />;
}

function SalesView() {
  const zone = formats.value.timezone;
  const [p, setP] = useState(() => ({ ...windowPeriod(1, Date.now(), zone), label: 'today' }));
  const data = useLoad(() => bo.sales(p.from, p.to), [p.from, p.to]);
  const [error, setError] = useState<AppError | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  return (
    <div class="stack">
      <PeriodPicker onPeriod={setP} />
      <section class="card stack pane" aria-label={t('bo.rep.exports')}>
        <h2>{t('bo.rep.exports')}</h2>
        <div class="row">
          {EXPORTS.map((k) => (
            <Button key={k} onClick={async () => {
              setError(null);
              setSaved(null);
              const name = `tavlo-${t(`bo.rep.csv.${k}`)}-${p.label === 'today' ? today(zone) : p.label}.csv`;
              try {
                await saveCsv(p.from, p.to, k, name);
                setSaved(name);
              } catch (e) {
                setError(toAppError(e));
              }
            }}>{t('bo.rep.export', { what: t(`bo.rep.exp.${k}`) })}</Button>
          ))}
        </div>
        <ErrorNote error={error} />
        {saved && <Banner kind="ok">{t('bo.rep.saved', { name: saved })}</Banner>}
      </section>
      <Loading of={data}>
        {(r) => (
          <div class="stack">
            <p class="muted">{t('bo.rep.range', { from: dateTime(r.from), to: dateTime(r.to - 1) })}</p>
            <Figures s={r.sales} tips={r.tipsCents} />
            <div class="bo-split">
              <section class="card stack pane bo-grow" aria-label={t('bo.rep.byHour')}>
                <BarChart columns title={t('bo.rep.byHour')} rows={r.byHour.map((x) => ({ label: x.label, value: x.netCents }))} text={money} />
              </section>
              <section class="card stack pane bo-grow" aria-label={t('bo.rep.byDay')}>
                <BarChart columns title={t('bo.rep.byDay')} rows={r.byDay.map((x) => ({ label: shortDay(x.label), value: x.netCents }))} text={money} />
              </section>
            </div>
            <Methods body={r} />
            <div class="bo-split">
              <Breakdown title={t('bo.rep.byProduct')} rows={r.byProduct} chart />
              <Breakdown title={t('bo.rep.byCategory')} rows={r.byCategory} />
            </div>
            <div class="bo-split">
              <Breakdown title={t('bo.rep.byStaff')} rows={r.byStaff} />
              <section class="card stack pane bo-grow" aria-label={t('bo.rep.voids')}>
                <h2>{t('bo.rep.voids')}</h2>
                <p>{t('bo.rep.voidsValue', { items: r.voids.items, amount: money(r.voids.itemsCents), orders: r.voids.orders })}</p>
              </section>
            </div>
          </div>
        )}
      </Loading>
    </div>
  );
}

function StockView() {
  const data = useLoad(bo.stock);
  return (
    <Loading of={data}>
      {(s) => (
        <section class="card stack pane" aria-label={t('bo.rep.tab.stock')}>
          <h2>{t('bo.rep.stockValue', { value: money(s.totalValueCents) })}</h2>
          <RecordTable
            label={t('bo.rep.tab.stock')}
            rows={s.lines}
            rowKey={(l) => l.ingredientId}
            empty={t('bo.rep.nothing')}
            rowProps={(l) => ({ 'data-low': l.isLow ? 'true' : undefined })}
            columns={[
              { label: t('bo.name'), cell: (l) => <Name text={l.name} /> },
              { label: t('bo.inv.category'), cell: (l) => <Name text={l.category ?? t('bo.inv.uncategorized')} /> },
              { label: t('bo.inv.onHand'), cell: (l) => <>{qty(l.onHandMilli, l.baseUnit)} {l.isLow && <span class="bo-tag bo-tag-warn">{t('bo.inv.isLow')}</span>}</>, end: true },
              { label: t('bo.rep.value'), cell: (l) => money(l.valueCents), end: true, nowrap: true },
            ]}
          />
        </section>
      )}
    </Loading>
  );
}

function UsageView() {
  const zone = formats.value.timezone;
  const [p, setP] = useState(() => windowPeriod(7, Date.now(), zone));
  const data = useLoad(() => bo.usage(p.from, p.to), [p.from, p.to]);
  return (
    <div class="stack">
      <PeriodPicker onPeriod={setP} />
      <Loading of={data}>
        {(u) => (
          <section class="card stack pane" aria-label={t('bo.rep.tab.usage')}>
            <h2>{t('bo.rep.variance', { value: money(u.totalVarianceCents) })}</h2>
            <RecordTable
              label={t('bo.rep.tab.usage')}
              rows={u.lines}
              rowKey={(l) => l.ingredientId}
              empty={t('bo.rep.nothing')}
              columns={[
                { label: t('bo.name'), cell: (l) => <Name text={l.name} /> },
                { label: t('bo.rep.opening'), cell: (l) => qty(l.openingMilli, l.baseUnit), end: true },
                { label: t('bo.rep.purchased'), cell: (l) => qty(l.purchasedMilli, l.baseUnit), end: true },
                { label: t('bo.rep.sold'), cell: (l) => qty(l.soldMilli, l.baseUnit), end: true },
                { label: t('bo.rep.waste'), cell: (l) => qty(l.wasteMilli, l.baseUnit), end: true },
                { label: t('bo.rep.returned'), cell: (l) => qty(l.voidReturnedMilli, l.baseUnit), end: true },
                { label: t('bo.rep.closing'), cell: (l) => qty(l.closingMilli, l.baseUnit), end: true },
                { label: t('bo.rep.unexplained'), cell: (l) => `${qty(l.varianceMilli, l.baseUnit)} · ${money(l.varianceCents)}`, end: true },
              ]}
            />
          </section>
        )}
      </Loading>
    </div>
  );
}

function FoodCostView() {
  const data = useLoad(bo.foodCost);
  return (
    <Loading of={data}>
      {(lines) => (
        <section class="card stack pane" aria-label={t('bo.rep.tab.foodcost')}>
          <RecordTable
            label={t('bo.rep.tab.foodcost')}
            rows={lines}
            rowKey={(l) => `${l.productId}-${l.sizeName ?? ''}`}
            empty={t('bo.rep.nothing')}
            columns={[
              { label: t('bo.name'), cell: (l) => (l.sizeName ? `${l.name} · ${l.sizeName}` : l.name) },
              { label: t('bo.inv.category'), cell: (l) => <Name text={l.categoryName} /> },
              ...costColumns<FoodCostLine>(),
            ]}
          />
        </section>
      )}
    </Loading>
  );
}

function ShiftsView() {
  const data = useLoad(() => bo.shifts(30));
  const [open, setOpen] = useState<Shift | null>(null);
  return (
    <div class="bo-split">
      <Loading of={data}>
        {(list) => (
          <section class="card stack pane" aria-label={t('bo.rep.tab.shifts')}>
            <h2>{t('bo.rep.tab.shifts')}</h2>
            {list.length === 0 && <p class="muted">{t('bo.rep.noShifts')}</p>}
            <ul class="bo-list">
              {list.map((s) => (
                <li key={s.id} class="bo-row" aria-current={open?.id === s.id ? 'true' : undefined}>
                  <button class="bo-link grow" aria-pressed={open?.id === s.id} onClick={() => setOpen(s)}>
                    {t('bo.rep.shiftN', { n: s.number })} · {dateTime(s.openedAt)} {s.closedAt ? `– ${time(s.closedAt)}` : `· ${t('bo.rep.stillOpen')}`}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}
      </Loading>
      {open && <ShiftReportView key={open.id} shift={open} />}
    </div>
  );
}

function ShiftReportView({ shift }: { shift: Shift }) {
  const data = useLoad(() => bo.shiftReport(shift.id), [shift.id]);
  const [error, setError] = useState<AppError | null>(null);
  const [printed, setPrinted] = useState(false);
  return (
    <section class="card stack pane bo-grow" aria-label={t('bo.rep.shiftN', { n: shift.number })}>
      <Loading of={data}>
        {(r) => (
          <div class="stack">
            <div class="row spread">
              <h2>{t(r.kind === 'Z' ? 'bo.rep.z' : 'bo.rep.x', { n: shift.number })}</h2>
              <Button onClick={async () => {
                setError(null);
                setPrinted(false);
                try {
                  await bo.printShiftReport(shift.id);
                  setPrinted(true);
                } catch (e) {
                  setError(toAppError(e));
                }
              }}>{t(r.kind === 'Z' ? 'bo.rep.printZ' : 'bo.rep.printX')}</Button>
            </div>
            <ErrorNote error={error} />
            {printed && <Banner kind="ok">{t('bo.rep.printed')}</Banner>}
            <p class="muted">
              {t('bo.rep.shiftBy', { who: shift.openedByName ?? '—', when: dateTime(shift.openedAt) })}
              {shift.closedAt ? ` · ${t('bo.rep.closedBy', { who: shift.closedByName ?? '—', when: dateTime(shift.closedAt) })}` : ''}
            </p>
            <Figures s={r.sales} tips={r.tipsCents} />
            <dl class="bo-figures">
              <div class="card bo-figure"><dt>{t('bo.rep.float')}</dt><dd>{money(r.drawer.openingFloatCents)}</dd></div>
              <div class="card bo-figure"><dt>{t('bo.rep.cashSales')}</dt><dd>{money(r.drawer.cashSalesCents)}</dd></div>
              <div class="card bo-figure"><dt>{t('bo.rep.cashInOut')}</dt><dd>{money(r.drawer.cashInCents)} / {money(r.drawer.cashOutCents)}</dd></div>
              <div class="card bo-figure"><dt>{t('bo.rep.expected')}</dt><dd>{money(r.drawer.expectedCents)}</dd></div>
              <div class="card bo-figure"><dt>{t('bo.rep.counted')}</dt><dd>{r.drawer.countedCents === null ? '—' : money(r.drawer.countedCents)}</dd></div>
              <div class="card bo-figure"><dt>{t('bo.rep.overShort')}</dt><dd>{r.drawer.overShortCents === null ? '—' : money(r.drawer.overShortCents)}</dd></div>
            </dl>
            <Methods body={r} />
            <Breakdown title={t('bo.rep.byCategory')} rows={r.byCategory} />
          </div>
        )}
      </Loading>
    </section>
  );
}
