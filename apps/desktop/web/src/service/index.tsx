// The service family: the floor, order taking, payments, adjustments, the
// shift, guest requests and online pre-orders.
import { effect } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import {
  can, menuData, money, navigate, onEvent, registerBarItem, registerMessages, registerOverlay, registerScreen, session, t, time,
  useLive, useNow, useOpenOrders, useLoad, type HubEvent,
} from '../app';
import { Button, Name, toast } from '../ui';
import { listOrders } from './api';
import { ClashPrompt } from './clash';
import { DraftsOnClose } from './drafts';
import { FloorView } from './floor';
import { GatePrompt } from './gate';
import { OnlineView, RequestsView } from './inbox';
import { age, tableTitle } from './messages';
import { desk } from './desk';
import { OrderView } from './order';
import { ShiftView } from './shift';
import { online, onlineData, requestsData, useOnline, useRequests } from './state';
const { draft, openOrder, order, stash } = desk;
import type { OrderSummary } from './types';
import './service.css';

registerMessages({
  es: {
    'svc.tab.orders': 'Pedidos', 'svc.bar.requests': 'Solicitudes: {n}', 'svc.bar.online': 'En línea: {n}',
    'svc.orders.open': 'Pedidos abiertos', 'svc.orders.paid': 'Pagados', 'svc.orders.noneOpen': 'No hay pedidos abiertos.',
    'svc.orders.nonePaid': 'Aún no hay pedidos pagados.', 'svc.alert.ready': 'Listo para {where}: {items}',
    'svc.alert.call': '{table} llama al camarero', 'svc.alert.bill': '{table} pide la cuenta',
    'svc.alert.tablet_order': '{table} ha enviado un pedido', 'svc.alert.online_order': 'Nuevo pedido en línea #{number}',
  },
  en: {
    'svc.tab.orders': 'Orders', 'svc.bar.requests': 'Requests: {n}', 'svc.bar.online': 'Online: {n}', 'svc.orders.open': 'Open orders',
    'svc.orders.paid': 'Paid', 'svc.orders.noneOpen': 'No open orders.', 'svc.orders.nonePaid': 'No paid orders yet.',
    'svc.alert.ready': 'Ready for {where}: {items}', 'svc.alert.call': '{table} calls a waiter', 'svc.alert.bill': '{table} asks for the bill',
    'svc.alert.tablet_order': '{table} sent an order', 'svc.alert.online_order': 'New online order #{number}',
  },
});

function OrderScreen() {
  // stock changes may sell a dish out
  useLive(['inventory'], () => void menuData.refresh().catch(() => undefined));
  useEffect(() => {
    if (!draft.value) navigate('floor', true);
    return stash;
  }, []);
  return draft.value ? <OrderView /> : null;
}

function OrdersView() {
  const now = useNow(30_000);
  const open = useOpenOrders().data ?? [];
  const paid = useLoad(() => listOrders('paid', 50), [], { live: ['orders'] }).data ?? [];
  const row = (o: OrderSummary) => (
    <li key={o.id}>
      <Button class="sv-order-row" onClick={() => openOrder(o.id)}>
        <span>#{o.number}</span>
        <Name text={o.tableName ? tableTitle(o.tableName) : o.customerName ?? t(`svc.type.${o.type}`)} />
        <span class="sv-grow" />
        <span class="sv-table-sub">{o.status === 'open' ? age(now - o.createdAt) : time(o.createdAt)}</span>
        <span>{money(o.totalCents)}</span>
      </Button>
    </li>
  );
  return (
    <div class="sv-inbox">
      <section class="sv-inbox-main" aria-label={t('svc.tab.orders')}>
        <h2>{t('svc.orders.open')}</h2>
        <ul class="sv-list">{open.length ? open.map(row) : <li class="sv-empty">{t('svc.orders.noneOpen')}</li>}</ul>
        <h2>{t('svc.orders.paid')}</h2>
        <ul class="sv-list">{paid.length ? paid.map(row) : <li class="sv-empty">{t('svc.orders.nonePaid')}</li>}</ul>
      </section>
    </div>
  );
}

const takes = (c: (p: string) => boolean) => c('take_orders');
registerScreen({ path: 'floor', component: FloorView, allowed: takes, tab: { label: 'svc.tab.floor', order: 10 } });
registerScreen({ path: 'order', component: OrderScreen, allowed: takes });
registerScreen({ path: 'orders', component: OrdersView, allowed: takes, tab: { label: 'svc.tab.orders', order: 12 } });
registerScreen({ path: 'requests', component: RequestsView, allowed: takes, tab: { label: 'svc.tab.requests', order: 14 } });
registerScreen({
  path: 'online', component: OnlineView, allowed: (c) => c('take_orders') && online().enabled,
  // turned off while someone is on it: say so, not that their role may not
  refusal: () => (can('take_orders') ? <p class="sv-empty" role="status">{t('svc.error.online_off')}</p> : <p class="sv-empty">{t('error.forbidden')}</p>),
  tab: { label: 'svc.tab.online', order: 16 },
});
registerScreen({
  path: 'shift', component: ShiftView,
  allowed: (c) => c('take_payments') || c('open_shift') || c('close_shift') || c('view_reports'),
  tab: { label: 'svc.tab.shift', order: 18 },
});
registerOverlay(GatePrompt);
registerOverlay(DraftsOnClose);
registerOverlay(ClashPrompt);

// Another person signing in starts on their own first screen, not where the last one left off.
let lastStaff: string | null = null;
effect(() => {
  const s = session.value;
  if (!s) return;
  if (lastStaff !== null && lastStaff !== s.staff.id) {
    stash();
    draft.value = null;
    order.value = null;
    navigate('', true);
  }
  lastStaff = s.staff.id;
});

function Waiting() {
  if (!session.value || !can('take_orders')) return null;
  return <WaitingCounts />;
}
/** What waits for the floor's staff, on every screen: it holds the live requests and pre-orders. */
function WaitingCounts() {
  const n = (useRequests().data ?? []).filter((r) => r.status === 'pending').length;
  const o = useOnline().data;
  const m = o?.orders.filter((x) => x.status === 'pending').length ?? 0;
  return (
    <>
      {n > 0 && <Button class="sv-bar-alert" onClick={() => navigate('requests')}>{t('svc.bar.requests', { n })}</Button>}
      {m > 0 && o?.enabled && <Button class="sv-bar-alert" onClick={() => navigate('online')}>{t('svc.bar.online', { n: m })}</Button>}
    </>
  );
}
registerBarItem(Waiting);

// ------------------------------------------------------------ alerts

interface Alert {
  kind: 'ready' | 'call' | 'bill' | 'tablet_order' | 'online_order';
  orderNumber: string | null; tableName: string | null; items: { name: string; quantity: number }[];
  ownerStaffId: string | null;
}

onEvent('*', (e: HubEvent) => {
  const a = e.alert as Alert | null | undefined;
  if (!a || !session.value || !can('take_orders')) return;
  if (a.kind === 'ready' && a.ownerStaffId && a.ownerStaffId !== session.value.staff.id) return;
  if (a.kind === 'call' || a.kind === 'bill' || a.kind === 'tablet_order') requestsData.refresh().catch(() => undefined);
  if (a.kind === 'online_order') onlineData.refresh().catch(() => undefined);
  const items = a.items.map((i) => `${i.quantity} × ${i.name}`).join(', ');
  const text = t(`svc.alert.${a.kind}`, {
    table: a.tableName ?? '', number: a.orderNumber ?? '', items,
    where: a.tableName ?? (a.orderNumber ? `#${a.orderNumber}` : ''),
  });
  // one toast per kind: the latest says it, the requests screen lists them all
  toast(text, a.kind === 'ready' ? 'ok' : 'warn', undefined, `alert.${a.kind}`);
  notify(text);
});

function notify(text: string) {
  if (document.hasFocus() || typeof Notification === 'undefined') return;
  try {
    if (Notification.permission === 'granted') new Notification('tavlo', { body: text });
    else if (Notification.permission === 'default') Notification.requestPermission().then((p) => { if (p === 'granted') new Notification('tavlo', { body: text }); });
  } catch {
    // the toast is enough
  }
}
