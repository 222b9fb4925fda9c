// The service family: the floor, order taking, payments, adjustments, the
// shift, guest requests and online pre-orders.
import { effect } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { menuData, navigate, onEvent, registerBarItem, registerOverlay, registerScreen, session, useLive, type HubEvent } from '../app';
import { can, clock, money, t, toast } from './frame';
import { DraftsOnClose } from './drafts';
import { FloorView } from './floor';
import { GatePrompt } from './gate';
import { OnlineView, RequestsView } from './inbox';
import { getOrder } from './api';
import { draftOf } from './cart';
import { OrderView, openOrder, stash, tableTitle } from './order';
import { ShiftView } from './shift';
import {
  draft, online, openOrders, order, paidOrders, pendingOnline, refreshAll, refreshFloor, refreshMenu, refreshOnline, refreshPaid,
  refreshRequests, refreshShift, requests,
} from './state';
import { age, tr, useNow } from './text';
import './service.css';

let loadedFor: string | null = null;
function useService() {
  const token = session.value?.token ?? null;
  useEffect(() => {
    if (token && loadedFor !== token) {
      loadedFor = token;
      refreshAll();
    }
  }, [token]);
  useLive(['orders', 'tables', 'service'], () => { refreshFloor(); refreshOnline(); });
  // the menu stays live while a service screen shows; stock changes may sell a dish out
  useEffect(() => menuData.hold(), []);
  useLive(['inventory'], refreshMenu);
  useLive(['shifts'], refreshShift);
  useLive(['system'], refreshOnline);
}

function wrap(C: () => any) {
  return function Screen() {
    useService();
    return <C />;
  };
}

function OrderScreen() {
  useEffect(() => {
    if (!draft.value) navigate('floor', true);
    return stash;
  }, []);
  // another register changed this order: show it, unless something is being typed here
  useLive(['orders'], () => {
    const o = order.value;
    if (!o || draft.value?.dirty) return;
    getOrder(o.id).then((fresh) => {
      if (order.value?.id === fresh.id && !draft.value?.dirty && fresh.updatedAt !== order.value.updatedAt) {
        order.value = fresh;
        draft.value = draftOf(fresh);
      }
    }, () => {});
  }, (e) => e.id === order.value?.id);
  return draft.value ? <OrderView /> : null;
}

function OrdersView() {
  const now = useNow(30_000);
  useEffect(() => { refreshFloor(); refreshPaid(); }, []);
  const row = (o: typeof openOrders.value[number]) => (
    <li key={o.id}>
      <button class="sv-btn sv-order-row" onClick={() => openOrder(o.id)}>
        <span>#{o.number}</span>
        <span dir="auto">{o.tableName ? tableTitle(o.tableName) : o.customerName ?? tr(`type.${o.type}` as any)}</span>
        <span class="sv-grow" />
        <span class="sv-table-sub">{o.status === 'open' ? age(now - o.createdAt) : clock(o.createdAt)}</span>
        <span>{money(o.totalCents)}</span>
      </button>
    </li>
  );
  return (
    <div class="sv-inbox">
      <section class="sv-inbox-main" aria-label={tr('tab.orders')}>
        <h2>{tr('orders.open')}</h2>
        <ul class="sv-list">{openOrders.value.length ? openOrders.value.map(row) : <li class="sv-empty">{tr('orders.noneOpen')}</li>}</ul>
        <h2>{tr('orders.paid')}</h2>
        <ul class="sv-list">{paidOrders.value.length ? paidOrders.value.map(row) : <li class="sv-empty">{tr('orders.nonePaid')}</li>}</ul>
      </section>
    </div>
  );
}

const takes = (c: (p: string) => boolean) => c('take_orders');
registerScreen({ path: 'floor', component: wrap(FloorView), allowed: takes, tab: { label: 'svc.tab.floor', order: 10 } });
registerScreen({ path: 'order', component: wrap(OrderScreen), allowed: takes });
registerScreen({ path: 'orders', component: wrap(OrdersView), allowed: takes, tab: { label: 'svc.tab.orders', order: 12 } });
registerScreen({ path: 'requests', component: wrap(RequestsView), allowed: takes, tab: { label: 'svc.tab.requests', order: 14 } });
registerScreen({
  path: 'online', component: wrap(OnlineView), allowed: (c) => c('take_orders') && online.value.enabled,
  // turned off while someone is on it: say so, not that their role may not
  refusal: () => (can('take_orders') ? <p class="sv-empty" role="status">{tr('error.online_off')}</p> : <p class="sv-empty">{t('error.forbidden')}</p>),
  tab: { label: 'svc.tab.online', order: 16 },
});
registerScreen({
  path: 'shift', component: wrap(ShiftView),
  allowed: (c) => c('take_payments') || c('open_shift') || c('close_shift') || c('view_reports'),
  tab: { label: 'svc.tab.shift', order: 18 },
});
registerOverlay(GatePrompt);
registerOverlay(DraftsOnClose);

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
  const n = requests.value.filter((r) => r.status === 'pending').length;
  const m = pendingOnline.value;
  return (
    <>
      {n > 0 && <button class="sv-btn sv-bar-alert" onClick={() => navigate('requests')}>{tr('bar.requests', { n })}</button>}
      {m > 0 && online.value.enabled && <button class="sv-btn sv-bar-alert" onClick={() => navigate('online')}>{tr('bar.online', { n: m })}</button>}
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
  if (a.kind === 'call' || a.kind === 'bill' || a.kind === 'tablet_order') refreshRequests();
  if (a.kind === 'online_order') refreshOnline();
  const items = a.items.map((i) => `${i.quantity} × ${i.name}`).join(', ');
  const text = tr(`alert.${a.kind}`, {
    table: a.tableName ?? '', number: a.orderNumber ?? '', items,
    where: a.tableName ?? (a.orderNumber ? `#${a.orderNumber}` : ''),
  });
  // one toast per kind: the latest says it, the requests screen lists them all
  toast(text, a.kind === 'ready' ? 'ok' : 'warn', `alert.${a.kind}`);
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
