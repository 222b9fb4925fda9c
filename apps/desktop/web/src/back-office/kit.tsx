// What the back office's screens share: loading, the words of the hub's field
// codes, confirmations, the refusal in words, quantities and percentages, and
// small SVG charts.
import { AppError, errorText, money, numberText, session, t, toAppError, type Column, type Loaded } from '../app';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Banner, Button, Spinner, Tabs } from '../ui';

/** Runs `fn` now and every `ms` while the screen is shown. */
export function useEvery(ms: number | null, fn: () => void): void {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    if (ms === null) return;
    const id = setInterval(() => saved.current(), ms);
    return () => clearInterval(id);
  }, [ms]);
}

/** A screen's body while its data loads or after its load failed. */
export function Loading<T>({ of, children }: { of: Loaded<T>; children: (d: T) => ComponentChildren }) {
  if (of.data !== undefined) {
    return (
      <>
        {of.error && <ErrorNote error={of.error} onRetry={of.reload} />}
        {children(of.data)}
      </>
    );
  }
  if (of.error) return <ErrorNote error={of.error} onRetry={of.reload} />;
  return <Spinner label={t('bo.loading')} />;
}

export function ErrorNote({ error, onRetry }: { error: AppError | null; onRetry?: () => void }) {
  if (!error) return null;
  return (
    <Banner kind="error">
      <span class="grow">{errorText(error)}</span>
      {onRetry && (
        <Button variant="ghost" onClick={onRetry}>
          {t('bo.retry')}
        </Button>
      )}
    </Banner>
  );
}

/** A button that asks once more before it acts. */
/**
 * For a moment after an action, focus lost to the page (its button re-rendered, or its
 * row gone once the list reloads) goes back to the button, or to what was beside it.
 */
function keepFocus(own: () => HTMLElement | null | undefined, near: (Element | null | undefined)[], frames = 90) {
  const step = (left: number) => {
    const at = document.activeElement;
    if (!at || at === document.body || !at.isConnected) {
      const mine = own();
      if (mine?.isConnected) mine.focus();
      else {
        for (const el of near) {
          if (!el?.isConnected) continue;
          const target = el.matches('.table-box, section') ? el : el.querySelector('button, a[href], input');
          if (target instanceof HTMLElement) {
            if (!target.matches('button, a[href], input, [tabindex]')) target.tabIndex = -1;
            target.focus();
            return;
          }
        }
      }
    }
    if (left > 0) requestAnimationFrame(() => step(left - 1));
  };
  requestAnimationFrame(() => step(frames));
}

export function ConfirmButton({
  label,
  question,
  onConfirm,
  danger = true,
}: {
  label: string;
  question: string;
  onConfirm: () => Promise<unknown> | void;
  danger?: boolean;
}) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const opener = useRef<HTMLSpanElement>(null);
  // asked: the focus goes to the answer; answered "no" (or Escape): back to the button
  const back = () => {
    setAsking(false);
    requestAnimationFrame(() => opener.current?.querySelector<HTMLElement>('button')?.focus());
  };
  useEffect(() => {
    if (asking) box.current?.querySelector<HTMLElement>('button:last-of-type')?.focus();
  }, [asking]);
  if (!asking) {
    return (
      <span ref={opener}>
        <Button onClick={() => setAsking(true)}>{label}</Button>
      </span>
    );
  }
  return (
    <span
      class="row"
      role="group"
      aria-label={question}
      ref={box}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          back();
        }
      }}
    >
      <span>{question}</span>
      <Button
        variant={danger ? 'danger' : 'primary'}
        busy={busy}
        onClick={async () => {
          // the row may go with what it archived: its neighbours are where the focus can stay
          const row = box.current?.closest('tr, li');
          const near = [row?.nextElementSibling, row?.previousElementSibling, box.current?.closest('.table-box, section')];
          setBusy(true);
          try {
            await onConfirm();
          } finally {
            setBusy(false);
            setAsking(false);
            keepFocus(() => opener.current?.querySelector<HTMLElement>('button'), near);
          }
        }}
      >
        {t('bo.yes', { action: label.toLocaleLowerCase() })}
      </Button>
      <Button variant="ghost" onClick={back}>
        {t('bo.no')}
      </Button>
    </span>
  );
}

/** A check box with a short visible text and a full accessible name. */
export function Toggle({ name, text, checked, onValue }: { name: string; text: string; checked: boolean; onValue: (v: boolean) => void }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} aria-label={name} onChange={(e) => onValue((e.target as HTMLInputElement).checked)} />
      <span aria-hidden="true">{text}</span>
    </label>
  );
}

/** Runs one action of a list row and reports its failure where the list shows it. */
export function useAction(onError: (e: AppError | null) => void) {
  return async <R,>(fn: () => Promise<R>): Promise<R | null> => {
    onError(null);
    try {
      return await fn();
    } catch (e) {
      onError(toAppError(e));
      return null;
    }
  };
}

/** The row of tabs above a screen's parts: one is current, a tap or an arrow key picks another. */
export function TabRow<T extends string>({ label, tabs, current, onPick, text }: { label: string; tabs: readonly T[]; current: T; onPick: (tab: T) => void; text: (tab: T) => string }) {
  return <Tabs label={label} tabs={tabs.map((k) => ({ key: k, label: text(k) }))} current={current} onPick={onPick} />;
}

/** Says in words why this screen is not shown to the signed-in person. */
export function Refusal({ permission, what }: { permission: string | null; what: string }) {
  const role = session.value?.staff.role ?? '';
  const roleName = role ? t(`bo.role.${role}`) : '';
  return (
    <section class="card stack" style={{ padding: 'var(--s5)', maxWidth: '640px' }} aria-label={t('bo.refusedTitle')}>
      <h2>{t('bo.refusedTitle')}</h2>
      <p>{permission ? t('bo.refused', { what, role: roleName, permission: t(`bo.perm.${permission}`) }) : t('bo.refusedAll', { role: roleName })}</p>
      <p class="muted">{t('bo.refusedHow')}</p>
    </section>
  );
}

/** Thousandths of a unit as text: 1500 g, 0,25 ml in Spanish, 3 pc. */
export function qty(milli: number | null | undefined, unit: string): string {
  if (milli === null || milli === undefined) return '—';
  return `${numberText(milli, 3)} ${unit}`;
}

/** Basis points as a percentage. */
export function pct(bp: number | null | undefined): string {
  if (bp === null || bp === undefined) return '—';
  return `${numberText(bp, 2)} %`;
}

/** A page of the back office: its title, its actions and its body. */
export function Page({ title, actions, children }: { title: string; actions?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="bo-page stack" aria-label={title}>
      <header class="row spread">
        <h1>{title}</h1>
        {actions && <div class="row">{actions}</div>}
      </header>
      {children}
    </section>
  );
}

/** A small bar chart; horizontal for named things, columns for hours and days. */
export function BarChart({
  title,
  rows,
  text,
  columns,
  captionHidden,
}: {
  title: string;
  rows: { label: string; value: number }[];
  text: (v: number) => string;
  columns?: boolean;
  captionHidden?: boolean;
}) {
  const max = Math.max(1, ...rows.map((r) => r.value));
  const summary = rows.map((r) => `${r.label}: ${text(r.value)}`).join('; ');
  if (columns) {
    const w = 640;
    const h = 160;
    // A few bars keep a week's width and stand centred, so that one hour
    // of sales is not one bar across the whole chart.
    const bw = w / Math.max(rows.length, 7);
    const x0 = (w - bw * rows.length) / 2;
    return (
      <figure class="bo-chart">
        <figcaption class={captionHidden ? 'sr-only' : undefined}>{title}</figcaption>
        <svg viewBox={`0 0 ${w} ${h + 20}`} role="img" aria-label={`${title}. ${summary}`}>
          {rows.map((r, i) => {
            const bh = Math.round((Math.max(0, r.value) / max) * h);
            return (
              <g key={r.label}>
                <rect x={x0 + i * bw + 2} y={h - bh} width={Math.max(1, bw - 4)} height={bh} rx="2" class="bo-bar">
                  <title>{`${r.label}: ${text(r.value)}`}</title>
                </rect>
                {(rows.length <= 16 || i % 2 === 0) && (
                  <text x={x0 + i * bw + bw / 2} y={h + 15} text-anchor="middle" class="bo-axis">
                    {r.label}
                  </text>
                )}
              </g>
            );
          })}
        </svg>
      </figure>
    );
  }
  return (
    <figure class="bo-chart">
      <figcaption class={captionHidden ? 'sr-only' : undefined}>{title}</figcaption>
      <svg viewBox={`0 0 640 ${rows.length * 30 + 4}`} role="img" aria-label={`${title}. ${summary}`}>
        {rows.map((r, i) => (
          <g key={r.label} transform={`translate(0 ${i * 30})`}>
            <text x="0" y="18" class="bo-axis">
              {r.label.length > 22 ? `${r.label.slice(0, 21)}…` : r.label}
            </text>
            <rect x="210" y="4" height="20" rx="2" width={Math.max(1, (Math.max(0, r.value) / max) * 300)} class="bo-bar" />
            <text x={216 + (Math.max(0, r.value) / max) * 300} y="19" class="bo-axis">
              {text(r.value)}
            </text>
          </g>
        ))}
      </svg>
    </figure>
  );
}

/** Price, cost, food cost and margin: the hub's costing of a size, wherever it is listed. */
export function costColumns<T extends { priceCents: number; costCents: number; foodCostBp: number | null; marginCents: number }>(): Column<T>[] {
  return [
    { label: t('bo.prod.price'), cell: (c) => money(c.priceCents), end: true, nowrap: true },
    { label: t('bo.prod.cost'), cell: (c) => money(c.costCents), end: true, nowrap: true },
    { label: t('bo.prod.foodCost'), cell: (c) => pct(c.foodCostBp), end: true, nowrap: true },
    { label: t('bo.prod.margin'), cell: (c) => money(c.marginCents), end: true, nowrap: true },
  ];
}
