// The floor: rooms and tables with their state, the orders without a
// table, joins and splits. A free table starts an order, a taken one opens it.
import { useEffect, useState } from 'preact/hooks';
import * as api from './api';
import { navigate } from '../app';
import { can, clock, money } from './frame';
import { floor, kept, openOrders, refreshFloor, requests } from './state';
import { startOrder, openOrder } from './order';
import { age, errText, tr, useNow } from './text';
import type { Table } from './types';

export function FloorView() {
  const f = floor.value;
  const [areaId, setAreaId] = useState<string | null>(null);
  const [joining, setJoining] = useState<{ host: Table | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const now = useNow(30_000);
  useEffect(() => { refreshFloor(); }, []);
  // joining is a mode: Escape or coming back to the floor ends it
  useEffect(() => {
    const off = () => setJoining(null);
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape') off(); };
    window.addEventListener('keydown', key);
    window.addEventListener('hashchange', off);
    return () => { window.removeEventListener('keydown', key); window.removeEventListener('hashchange', off); };
  }, []);
  if (!f) return <p class="sv-empty">{tr('common.loading')}</p>;
  const areas = [...f.areas].sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const current = areaId && areas.some((a) => a.id === areaId) ? areaId : areas[0]?.id;
  const tables = f.tables.filter((t) => t.areaId === current).sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const byName = new Map(f.tables.map((t) => [t.id, t]));
  const asking = new Set(requests.value.filter((r) => r.status === 'pending').map((r) => r.tableId));
  const ages = new Map(openOrders.value.map((o) => [o.id, o.createdAt]));
  const loose = openOrders.value.filter((o) => !o.tableName);
  const unsent = (t: Table) => kept.has(t.openOrderId ?? `table:${t.id}`);

  const tap = async (t: Table) => {
    setError(null);
    if (joining) {
      try {
        if (t.joinedTo) { await api.splitTable(t.id); setJoining(null); }
        else if (!joining.host) { setJoining({ host: t }); return; }
        else if (joining.host.id !== t.id) { await api.joinTable(joining.host.id, t.id); setJoining(null); }
        await refreshFloor();
      } catch (e) { setError(errText(e)); }
      return;
    }
    const host = t.joinedTo ? byName.get(t.joinedTo) : t;
    if (!host) return;
    if (host.openOrderId) openOrder(host.openOrderId);
    else startOrder('dine_in', host);
  };

  return (
    <div class="sv-floor">
      <section class="sv-floor-main" aria-label={tr('floor.title')}>
        <div class="sv-row sv-wrap sv-tabs">
          <div class="sv-row sv-wrap" role="tablist" aria-label={tr('floor.areas')}>
            {areas.map((a) => (
              <button key={a.id} role="tab" aria-selected={a.id === current} tabIndex={a.id === current ? 0 : -1} class={`sv-tab ${a.id === current ? 'sv-on' : ''}`}
                onClick={() => setAreaId(a.id)} onKeyDown={(e) => arrows(e, areas.map((x) => x.id), current, setAreaId)}>{a.name}</button>
            ))}
          </div>
          <span class="sv-grow" />
          <button class={`sv-btn ${joining ? 'sv-on' : ''}`} aria-pressed={!!joining} onClick={() => setJoining(joining ? null : { host: null })}>
            {tr('floor.join')}
          </button>
        </div>
        {joining && <p class="sv-hint" role="status">{joining.host ? tr('floor.joinSecond', { host: joining.host.name }) : tr('floor.joinFirst')}</p>}
        {error && <p class="sv-error" role="alert">{error}</p>}
        <div class="sv-tables">
          {tables.map((t) => {
            const host = t.joinedTo ? byName.get(t.joinedTo) : null;
            const state = host ? 'joined' : t.openOrderId ? (t.billPrinted ? 'bill' : 'taken') : 'free';
            const opened = t.openOrderId ? ages.get(t.openOrderId) : undefined;
            // what only the tile's colour says is said in words for screen readers, right after the name
            const status = host ? tr('floor.joinedTo', { host: host.name }) : t.openOrderId ? tr('floor.taken') : tr('floor.free');
            const extra = [t.billPrinted ? tr('floor.billPrinted') : '', asking.has(t.id) ? tr('floor.asking') : ''].filter(Boolean).join(', ');
            return (
              <button key={t.id} title={t.name} class={`sv-table sv-${state} ${joining?.host?.id === t.id ? 'sv-picked' : ''}`} onClick={() => tap(t)}>
                <span class="sv-table-name"><span dir="auto">{t.name}</span><span class="sv-said">, {status}{extra ? `, ${extra}` : ''}</span></span>
                {host && <span class="sv-table-sub">→ {host.name}</span>}
                {t.openOrderId && (
                  <>
                    <span class="sv-table-total">{money(t.openOrderTotalCents ?? 0)}</span>
                    <span class="sv-table-sub">#{t.openOrderNumber}{opened ? ` · ${age(now - opened)}` : ''}</span>
                  </>
                )}
                {!t.openOrderId && !host && <span class="sv-table-sub">{tr('floor.seats', { n: t.seats })}</span>}
                {t.billPrinted && <span class="sv-badge">{tr('floor.bill')}</span>}
                {asking.has(t.id) && <span class="sv-badge sv-alert">{tr('floor.request')}</span>}
                {unsent(t) && <span class="sv-badge sv-unsent">{tr('floor.unsent')}</span>}
              </button>
            );
          })}
          {tables.length === 0 && <NoTables none={f.tables.length === 0} />}
        </div>
      </section>
      <aside class="sv-side" aria-label={tr('floor.noTable')}>
        <button class="sv-btn sv-primary sv-big" onClick={() => startOrder('takeout', null)}>{tr('floor.newTakeout')}</button>
        <h2>{tr('floor.noTable')}</h2>
        <ul class="sv-list">
          {loose.map((o) => (
            <li key={o.id}>
              <button class="sv-btn sv-order-row" onClick={() => openOrder(o.id)}>
                <span>#{o.number} {o.customerName ?? tr(`type.${o.type}` as any)}</span>
                <span class="sv-grow" />
                <span>{money(o.totalCents)}</span>
                <span class="sv-table-sub">
                  {o.channel === 'tavlo_online' ? tr('online.tag') : age(now - o.createdAt)}
                  {o.scheduledFor ? ` · ${tr('floor.for', { time: clock(o.scheduledFor) })}` : ''}
                </span>
              </button>
            </li>
          ))}
          {loose.length === 0 && <li class="sv-empty">{tr('floor.noneLoose')}</li>}
        </ul>
      </aside>
    </div>
  );
}

/** Arrow keys move between the tabs of a tab list, as a keyboard user expects. */
export function arrows(e: KeyboardEvent, ids: string[], current: string | undefined, pick: (id: string) => void) {
  const at = ids.indexOf(current ?? '');
  const to = e.key === 'ArrowRight' ? at + 1 : e.key === 'ArrowLeft' ? at - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? ids.length - 1 : null;
  if (to === null || ids.length === 0) return;
  e.preventDefault();
  const next = ids[(to + ids.length) % ids.length];
  pick(next);
  const list = (e.currentTarget as HTMLElement).parentElement;
  requestAnimationFrame(() => (list?.querySelector('[aria-selected="true"]') as HTMLElement | null)?.focus());
}

function NoTables({ none }: { none: boolean }) {
  if (!none) return <p class="sv-empty">{tr('floor.noTables')}</p>;
  return (
    <div class="sv-empty">
      <p>{tr('floor.noFloor')}</p>
      {can('manage_menu') ? <button class="sv-btn" onClick={() => navigate('office/floor')}>{tr('floor.makeFloor')}</button> : <p>{tr('floor.askFloor')}</p>}
    </div>
  );
}
