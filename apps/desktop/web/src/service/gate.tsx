// The two questions an action can meet on its way: "stock is running low,
// sell anyway?" and "your role can't do this: a manager approves with their
// PIN". Each answer is a decided retry: the frame's client sends it as a new
// request (a changed body, or the approval's token).
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { AppError, quantityText, registerMessages, t, useStaffDirectory } from '../app';
import { Button, Dialog, Keypad, Name } from '../ui';
import * as api from './api';
import { failure } from './messages';
import type { Permission, Shortage } from './types';

registerMessages({
  es: {
    'svc.approve.title': 'Autorización de un encargado',
    'svc.approve.body': 'Tu rol no permite {what}. Un encargado puede autorizarlo con su PIN.', 'svc.approve.who': 'Quién autoriza',
    'svc.approve.pin': 'PIN del encargado', 'svc.approve.ok': 'Autorizar', 'svc.approve.entered': '{n} {n|cifra escrita|cifras escritas}',
    'svc.perm.take_orders': 'tomar pedidos', 'svc.perm.take_payments': 'cobrar', 'svc.perm.void_items': 'anular líneas',
    'svc.perm.refund': 'devolver dinero', 'svc.perm.apply_discounts': 'hacer descuentos', 'svc.perm.open_drawer': 'abrir el cajón',
    'svc.perm.open_shift': 'abrir un turno', 'svc.perm.close_shift': 'cerrar el turno o ver su informe',
    'svc.perm.view_reports': 'ver informes', 'svc.perm.sell_out_of_stock': 'vender sin existencias',
    'svc.perm.view_own_sales': 'ver sus ventas', 'svc.perm.manage_menu': 'cambiar la carta',
    'svc.perm.manage_inventory': 'gestionar existencias', 'svc.perm.manage_staff': 'gestionar el personal',
    'svc.perm.manage_settings': 'cambiar los ajustes', 'svc.perm.use_kitchen': 'usar la pantalla de cocina',
    'svc.stock.title': 'Quedan pocas existencias', 'svc.stock.body': 'Se están acabando algunos ingredientes:',
    'svc.stock.line': 'hacen falta {needed}, quedan {onHand}', 'svc.stock.sell': 'Vender igualmente',
  },
  en: {
    'svc.approve.title': 'Manager approval', 'svc.approve.body': 'Your role can’t {what}. A manager can approve it with their PIN.',
    'svc.approve.who': 'Who approves', 'svc.approve.pin': 'Manager PIN', 'svc.approve.ok': 'Approve',
    'svc.approve.entered': '{n} {n|digit|digits} typed', 'svc.perm.take_orders': 'take orders', 'svc.perm.take_payments': 'take payments',
    'svc.perm.void_items': 'void items', 'svc.perm.refund': 'refund', 'svc.perm.apply_discounts': 'give discounts',
    'svc.perm.open_drawer': 'open the cash drawer', 'svc.perm.open_shift': 'open a shift',
    'svc.perm.close_shift': 'close the shift or see its report', 'svc.perm.view_reports': 'see reports',
    'svc.perm.sell_out_of_stock': 'sell what is out of stock', 'svc.perm.view_own_sales': 'see own sales',
    'svc.perm.manage_menu': 'change the menu', 'svc.perm.manage_inventory': 'manage stock', 'svc.perm.manage_staff': 'manage staff',
    'svc.perm.manage_settings': 'change settings', 'svc.perm.use_kitchen': 'use the kitchen screen', 'svc.stock.title': 'Running low',
    'svc.stock.body': 'Some ingredients are running out:', 'svc.stock.line': 'needs {needed}, {onHand} left', 'svc.stock.sell': 'Sell anyway',
  },
});

type Prompt =
  | { kind: 'stock'; shortages: Shortage[]; answer: (ok: boolean) => void }
  | { kind: 'approve'; permission: Permission; what?: string; answer: (token: string | null) => void };

export const prompt = signal<Prompt | null>(null);

export interface Try { confirmLowStock: boolean; opts: api.Opts }

/**
 * Runs an action, asking whatever it needs; null when staff gave up. `what` names the
 * action in the approval where the permission's own words would not fit it (the report
 * of a shift already closed is printed, not closed).
 */
export async function gated<T>(attempt: (t: Try) => Promise<T>, what?: string): Promise<T | null> {
  const t: Try = { confirmLowStock: false, opts: {} };
  for (let round = 0; ; round++) {
    try {
      return await attempt(t);
    } catch (e) {
      if (!(e instanceof AppError) || round > 4) throw e;
      if (e.status === 409 && e.code === 'insufficient_stock' && !t.confirmLowStock) {
        const ok = await new Promise<boolean>((answer) => (prompt.value = { kind: 'stock', shortages: (e.details.shortages as Shortage[] | undefined) ?? [], answer }));
        prompt.value = null;
        if (!ok) return null;
        t.confirmLowStock = true;
        continue;
      }
      if (e.status === 403 && e.details?.overridable === true && !t.opts.overrideToken) {
        const permission = e.details.permission as Permission;
        const token = await new Promise<string | null>((answer) => (prompt.value = { kind: 'approve', permission, what, answer }));
        prompt.value = null;
        if (!token) return null;
        t.opts = { ...t.opts, overrideToken: token };
        continue;
      }
      throw e;
    }
  }
}

export function GatePrompt() {
  const p = prompt.value;
  if (!p) return null;
  return p.kind === 'stock' ? <StockQuestion shortages={p.shortages} answer={p.answer} /> : <Approval permission={p.permission} what={p.what} answer={p.answer} />;
}

const amount = (milli: number, unit: string) => `${quantityText(milli)} ${unit}`;

function StockQuestion({ shortages, answer }: { shortages: Shortage[]; answer: (ok: boolean) => void }) {
  return (
    <Dialog title={t('svc.stock.title')} onClose={() => answer(false)}>
      <p>{t('svc.stock.body')}</p>
      <ul class="sv-list">
        {shortages.map((s) => (
          <li key={s.ingredientId}>
            <strong><Name text={s.name} /></strong>: {t('svc.stock.line', { needed: amount(s.neededMilli, s.baseUnit), onHand: amount(s.onHandMilli, s.baseUnit) })}
          </li>
        ))}
      </ul>
      <div class="row">
        <Button onClick={() => answer(false)}>{t('svc.common.back')}</Button>
        <Button variant="primary" onClick={() => answer(true)}>{t('svc.stock.sell')}</Button>
      </div>
    </Dialog>
  );
}

function Approval({ permission, what, answer }: { permission: Permission; what?: string; answer: (t: string | null) => void }) {
  const directory = useStaffDirectory();
  const approvers = (directory.data ?? []).filter((s) => s.role === 'owner' || s.role === 'manager');
  const [chosen, setWho] = useState<string | null>(null);
  const who = chosen ?? (approvers.length === 1 ? approvers[0].id : null);
  const [pin, setPin] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const tile = approvers.find((a) => a.id === who);
  // the directory knows how long each PIN is: the last digit approves
  const places = tile?.pinLength ?? 6;
  const digit = (d: string) => {
    setError(null);
    const next = (pin + d).slice(0, places);
    setPin(next);
    if (tile?.pinLength && next.length === tile.pinLength) submit(next);
  };
  // a keyboard works as on the lock screen: digits, Backspace and Enter (the dialog closes on Escape)
  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if ((e.target as HTMLElement | null)?.tagName === 'INPUT') return;
    if (/^[0-9]$/.test(e.key) && who && !busy) { e.preventDefault(); digit(e.key); }
    else if (e.key === 'Backspace' && who) { e.preventDefault(); setPin(pin.slice(0, -1)); }
    else if (e.key === 'Enter' && who && pin.length >= 4 && (e.target as HTMLElement | null)?.tagName !== 'BUTTON') { e.preventDefault(); submit(pin); }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, []);
  const submit = async (typed: string) => {
    if (!who || typed.length < 4 || busy) return;
    setBusy(true);
    try {
      const g = await api.requestOverride(who, typed, permission);
      answer(g.overrideToken);
    } catch (e) {
      setPin('');
      setError(failure(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t('svc.approve.title')} onClose={() => answer(null)}>
      <p>{t('svc.approve.body', { what: what ?? t(`svc.perm.${permission}`) })}</p>
      <div class="row sv-wrap" role="group" aria-label={t('svc.approve.who')}>
        {approvers.map((s) => (
          <Button key={s.id} class={who === s.id ? 'sv-on' : ''} aria-pressed={who === s.id} onClick={() => { setWho(s.id); setPin(''); setError(null); }}>
            <Name text={s.name} />
          </Button>
        ))}
      </div>
      {who && (
        <Keypad
          places={places} filled={pin.length} withOk={tile?.pinLength == null} disabled={busy}
          onDigit={digit}
          onBack={() => setPin(pin.slice(0, -1))}
          onOk={() => submit(pin)}
          labels={{ pad: t('svc.approve.pin'), entered: t('svc.approve.entered', { n: pin.length }), back: t('svc.pad.del'), ok: t('svc.approve.ok') }}
        />
      )}
      {error && <p class="sv-error" role="alert">{error}</p>}
      <div class="row">
        <Button onClick={() => answer(null)}>{t('app.cancel')}</Button>
      </div>
    </Dialog>
  );
}
