// One record table for every list of the back office: its columns, a header
// that stays in view while the rows scroll, a width that stays inside the
// window (a wide table scrolls in its own box, never the page), an empty
// state in words, and paging by "load more".
import { money, t } from '../app';
import { pct } from './kit';
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { toAppError, type AppError } from '../app';
import { Button } from '../ui';

export interface Column<T> {
  label: string;
  cell: (row: T) => ComponentChildren;
  /** The header is read by screen readers only (the actions column). */
  hidden?: boolean;
  /** Figures line up on the right. */
  end?: boolean;
  /** Cells that must stay on one line (actions, amounts). */
  nowrap?: boolean;
}

export function RecordTable<T>({
  label,
  columns,
  rows,
  rowKey,
  empty,
  more,
  rowProps,
  after,
}: {
  label: string;
  columns: Column<T>[];
  rows: T[];
  rowKey: (row: T) => string;
  empty?: string;
  more?: { busy: boolean; onMore: () => void } | null;
  rowProps?: (row: T) => Record<string, string | undefined>;
  /** What goes right under a row (an open form of it). */
  after?: (row: T) => ComponentChildren;
}) {
  if (rows.length === 0 && empty) return <p class="muted">{empty}</p>;
  return (
    <div class="stack">
      <div class="bo-tablebox" tabIndex={0} role="group" aria-label={label}>
        <table class="bo-table" aria-label={label}>
          <thead>
            <tr>
              {columns.map((c, i) => (
                <th key={i} scope="col" class={c.end ? 'bo-end' : undefined}>
                  {c.hidden ? <span class="sr-only">{c.label}</span> : c.label}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => {
              const extra = after?.(r);
              return [
                <tr key={rowKey(r)} class="bo-tr" {...(rowProps?.(r) ?? {})}>
                  {columns.map((c, i) => (
                    <td key={i} class={[c.end && 'bo-end', c.nowrap && 'bo-nowrap', c.hidden && 'bo-actions'].filter(Boolean).join(' ') || undefined}>
                      {c.cell(r)}
                    </td>
                  ))}
                </tr>,
                extra ? (
                  <tr key={`${rowKey(r)}-after`}>
                    <td colSpan={columns.length}>{extra}</td>
                  </tr>
                ) : null,
              ];
            })}
          </tbody>
        </table>
      </div>
      {more && (
        <div>
          <Button busy={more.busy} onClick={more.onMore}>
            {t('bo.loadMore')}
          </Button>
        </div>
      )}
    </div>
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

/**
 * Rows read a page at a time, newest first: the next page starts before the
 * time of the last row shown. A full page means there may be more.
 */
export function usePaged<T>(load: (before: number | undefined) => Promise<T[]>, size: number, at: (row: T) => number, deps: unknown[] = []) {
  const [rows, setRows] = useState<T[]>([]);
  const [more, setMore] = useState(false);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<AppError | null>(null);
  const run = async (before?: number) => {
    setBusy(true);
    setError(null);
    try {
      const page = await load(before);
      setRows((old) => (before === undefined ? page : [...old, ...page]));
      setMore(page.length === size);
    } catch (e) {
      setError(toAppError(e));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    void run();
  }, deps);
  return {
    rows,
    busy,
    error,
    reload: () => run(),
    more: more && rows.length > 0 ? { busy, onMore: () => void run(at(rows[rows.length - 1])) } : null,
  };
}
