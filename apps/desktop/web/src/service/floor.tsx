// The floor: rooms and tables with their state, the orders without a
// table, joins and splits. A free table starts an order, a taken one opens it.
import { useEffect, useState } from 'preact/hooks';
import { can, floorData, menuData, money, navigate, registerMessages, t, time, useFloor, useNow, useOpenOrders, tn } from '../app';
import { Button, Name, plain, Tabs } from '../ui';
import * as api from './api';
import { age, failure } from './messages';
import { desk } from './desk';
import { kept, useRequests } from './state';
import { LoadNote } from './unloaded';
import type { Table } from './types';
const { startOrder, openOrder } = desk;

registerMessages({
  es: {
    'svc.floor.noFloor': 'Aún no hay mesas.', 'svc.floor.makeFloor': 'Crear zonas y mesas en Gestión',
    'svc.floor.askFloor': 'Pide al dueño o a un encargado que añada mesas en Gestión. Mientras tanto, se pueden tomar pedidos para llevar.',
    'svc.floor.title': 'Sala', 'svc.floor.areas': 'Zonas', 'svc.floor.join': 'Juntar mesas',
    'svc.floor.joinFirst': 'Toca la mesa que acoge al grupo, o una mesa juntada para separarla.',
    'svc.floor.joinSecond': 'Ahora toca la mesa que se junta a {host}.', 'svc.floor.joinedTo': 'junto a {host}', 'svc.floor.taken': 'ocupada',
    'svc.floor.free': 'libre', 'svc.floor.billPrinted': 'cuenta impresa', 'svc.floor.asking': 'solicitud de la mesa',
    'svc.floor.bill': 'Cuenta', 'svc.floor.request': 'Solicitud', 'svc.floor.seats': '{n} {n|plaza|plazas}',
    'svc.floor.noTables': 'No hay mesas en esta zona.', 'svc.floor.noTable': 'Sin mesa', 'svc.floor.newTakeout': 'Nuevo para llevar',
    'svc.floor.noneLoose': 'No hay pedidos abiertos sin mesa.', 'svc.floor.unsent': 'sin enviar', 'svc.floor.held': 'envío pendiente', 'svc.floor.for': 'para las {time}',
    'svc.online.tag': 'en línea',
  },
  en: {
    'svc.floor.noFloor': 'There are no tables yet.', 'svc.floor.makeFloor': 'Make rooms and tables in the back office',
    'svc.floor.askFloor': 'Ask the owner or a manager to add tables in the back office. Takeout orders work meanwhile.',
    'svc.floor.title': 'Floor', 'svc.floor.areas': 'Rooms', 'svc.floor.join': 'Join tables',
    'svc.floor.joinFirst': 'Tap the table that hosts the party, or a joined table to split it.',
    'svc.floor.joinSecond': 'Now tap the table to push against {host}.', 'svc.floor.joinedTo': 'joined to {host}', 'svc.floor.taken': 'taken',
    'svc.floor.free': 'free', 'svc.floor.billPrinted': 'bill printed', 'svc.floor.asking': 'guest request', 'svc.floor.bill': 'Bill',
    'svc.floor.request': 'Request', 'svc.floor.seats': '{n} {n|seat|seats}', 'svc.floor.noTables': 'No tables in this room.',
    'svc.floor.noTable': 'Without a table', 'svc.floor.newTakeout': 'New takeout', 'svc.floor.noneLoose': 'No open orders without a table.',
    'svc.floor.unsent': 'not sent', 'svc.floor.held': 'send pending', 'svc.floor.for': 'for {time}', 'svc.online.tag': 'online',
  },
});

export function FloorView() {
  const floor = useFloor();
  const f = floor.data;
  const orders = useOpenOrders().data ?? [];
  const requests = useRequests().data ?? [];
  // a table tapped opens the order screen: its menu is here already
  useEffect(() => menuData.hold(), []);
  const [areaId, setAreaId] = useState<string | null>(null);
  const [joining, setJoining] = useState<{ host: Table | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const now = useNow(30_000);
  // joining is a mode: Escape or coming back to the floor ends it
  useEffect(() => {
    const off = () => setJoining(null);
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape' && !e.defaultPrevented) off(); };
    window.addEventListener('keydown', key);
    window.addEventListener('hashchange', off);
    return () => { window.removeEventListener('keydown', key); window.removeEventListener('hashchange', off); };
  }, []);
  if (!f) return <div class="sv-floor"><section class="sv-floor-main" aria-label={t('svc.floor.title')}><LoadNote of={floor} what="floor" /></section></div>;
  const areas = [...f.areas].sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const current = areaId && areas.some((a) => a.id === areaId) ? areaId : areas[0]?.id;
  const tables = f.tables.filter((x) => x.areaId === current).sort((a, b) => a.sort - b.sort || a.name.localeCompare(b.name));
  const byName = new Map(f.tables.map((x) => [x.id, x]));
  const asking = new Set(requests.filter((r) => r.status === 'pending').map((r) => r.tableId));
  const ages = new Map(orders.map((o) => [o.id, o.createdAt]));
  const loose = orders.filter((o) => !o.tableName);
  const unsent = (x: Table) => kept.has(x.openOrderId ?? `table:${x.id}`);
  // a send pressed whose answer has not come: said on the table until it goes
  const held = (x: Table) => !!kept.get(x.openOrderId ?? `table:${x.id}`)?.sending;

  const tap = async (tb: Table) => {
    setError(null);
    if (joining) {
      try {
        if (tb.joinedTo) { await api.splitTable(tb.id); setJoining(null); }
        else if (!joining.host) { setJoining({ host: tb }); return; }
        else if (joining.host.id !== tb.id) { await api.joinTable(joining.host.id, tb.id); setJoining(null); }
        await floorData.refresh();
      } catch (e) { setError(failure(e)); }
      return;
    }
    const host = tb.joinedTo ? byName.get(tb.joinedTo) : tb;
    if (!host) return;
    if (host.openOrderId) openOrder(host.openOrderId);
    else startOrder('dine_in', host);
  };

  return (
    <div class="sv-floor">
      <section class="sv-floor-main" aria-label={t('svc.floor.title')}>
        <div class="sv-row sv-wrap sv-tabs">
          <Tabs label={t('svc.floor.areas')} tabs={areas.map((a) => ({ key: a.id, label: a.name }))} current={current ?? null} onPick={setAreaId} />
          <span class="sv-grow" />
          <Button class={joining ? 'sv-on' : ''} aria-pressed={!!joining} onClick={() => setJoining(joining ? null : { host: null })}>
            {t('svc.floor.join')}
          </Button>
        </div>
        {joining && <p class="sv-hint" role="status">{joining.host ? tn('svc.floor.joinSecond', { host: joining.host.name }) : t('svc.floor.joinFirst')}</p>}
        <LoadNote of={floor} what="floor" />
        {error && <p class="sv-error" role="alert">{error}</p>}
        <div class="sv-tables">
          {tables.map((tb) => {
            const host = tb.joinedTo ? byName.get(tb.joinedTo) : null;
            const state = host ? 'joined' : tb.openOrderId ? (tb.billPrinted ? 'bill' : 'taken') : 'free';
            const opened = tb.openOrderId ? ages.get(tb.openOrderId) : undefined;
            // what only the tile's colour says is said in words for screen readers, right after the name
            const status = host ? t('svc.floor.joinedTo', { host: host.name }) : tb.openOrderId ? t('svc.floor.taken') : t('svc.floor.free');
            const extra = [tb.billPrinted ? t('svc.floor.billPrinted') : '', asking.has(tb.id) ? t('svc.floor.asking') : ''].filter(Boolean).join(', ');
            return (
              <button key={tb.id} class={`sv-table sv-${state} ${joining?.host?.id === tb.id ? 'sv-picked' : ''}`} onClick={() => tap(tb)}>
                <span class="sv-table-name" title={plain(tb.name)}><bdi dir="auto">{plain(tb.name)}</bdi><span class="sv-said">, {status}{extra ? `, ${extra}` : ''}</span></span>
                {host && <span class="sv-table-sub">→ <Name text={host.name} /></span>}
                {tb.openOrderId && (
                  <>
                    {/* a four-digit amount fits the tile whole, a little smaller */}
                    <span class={`sv-table-total ${money(tb.openOrderTotalCents ?? 0).length > 8 ? 'sv-table-total-long' : ''}`}>{money(tb.openOrderTotalCents ?? 0)}</span>
                    <span class="sv-table-sub">#{tb.openOrderNumber}{opened ? ` · ${age(now - opened)}` : ''}</span>
                  </>
                )}
                {!tb.openOrderId && !host && <span class="sv-table-sub">{t('svc.floor.seats', { n: tb.seats })}</span>}
                {tb.billPrinted && <span class="sv-badge">{t('svc.floor.bill')}</span>}
                {asking.has(tb.id) && <span class="sv-badge sv-alert">{t('svc.floor.request')}</span>}
                {unsent(tb) && <span class="sv-badge sv-unsent">{t(held(tb) ? 'svc.floor.held' : 'svc.floor.unsent')}</span>}
              </button>
            );
          })}
          {tables.length === 0 && <NoTables none={f.tables.length === 0} />}
        </div>
      </section>
      <aside class="sv-side" aria-label={t('svc.floor.noTable')}>
        <Button variant="primary" size="lg" onClick={() => startOrder('takeout', null)}>{t('svc.floor.newTakeout')}</Button>
        <h2>{t('svc.floor.noTable')}</h2>
        <ul class="sv-list">
          {loose.map((o) => (
            <li key={o.id}>
              <Button class="sv-order-row" onClick={() => openOrder(o.id)}>
                <span>#{o.number} {o.customerName ? <Name text={o.customerName} /> : t(`svc.type.${o.type}`)}</span>
                <span class="sv-grow" />
                <span>{money(o.totalCents)}</span>
                <span class="sv-table-sub">
                  {o.channel === 'tavlo_online' ? t('svc.online.tag') : age(now - o.createdAt)}
                  {o.scheduledFor ? ` · ${t('svc.floor.for', { time: time(o.scheduledFor) })}` : ''}
                </span>
              </Button>
            </li>
          ))}
          {loose.length === 0 && <li class="sv-empty">{t('svc.floor.noneLoose')}</li>}
        </ul>
      </aside>
    </div>
  );
}

function NoTables({ none }: { none: boolean }) {
  if (!none) return <p class="sv-empty">{t('svc.floor.noTables')}</p>;
  return (
    <div class="sv-empty">
      <p>{t('svc.floor.noFloor')}</p>
      {can('manage_menu') ? <Button onClick={() => navigate('office/floor')}>{t('svc.floor.makeFloor')}</Button> : <p>{t('svc.floor.askFloor')}</p>}
    </div>
  );
}
