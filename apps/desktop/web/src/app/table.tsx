// One record table for every list of records: its columns, a header
// that stays in view while the rows scroll, a width that stays inside the
// window (a wide table scrolls in its own box, never the page), an empty
// state in words, and paging by "load more".
import type { ComponentChildren } from 'preact';
import { t } from './i18n';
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
      <div class="table-box" tabIndex={0} role="group" aria-label={label}>
        <table class="record-table" aria-label={label}>
          <thead>
            <tr>
              {columns.map((c, i) => (
                <th key={i} scope="col" class={c.end ? 'cell-end' : undefined}>
                  {c.hidden ? <span class="sr-only">{c.label}</span> : c.label}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => {
              const extra = after?.(r);
              return [
                <tr key={rowKey(r)} class="record-row" {...(rowProps?.(r) ?? {})}>
                  {columns.map((c, i) => (
                    <td key={i} class={[c.end && 'cell-end', c.nowrap && 'cell-nowrap', c.hidden && 'cell-actions'].filter(Boolean).join(' ') || undefined}>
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
            {t('form.loadMore')}
          </Button>
        </div>
      )}
    </div>
  );
}
