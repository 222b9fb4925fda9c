// The two questions an action can meet on its way: "stock is running low,
// sell anyway?" and "your role can't do this: a manager approves with their
// PIN". Each answer is a decided retry, so it goes out under a new key.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { ApiFailure, type CallOptions } from './frame';
import { uuid } from './keys';
import { directory } from './state';
import { Keypad } from '../ui';
import { errText, tr, qty, type Key } from './text';
import type { Permission, Shortage } from './types';

type Prompt =
  | { kind: 'stock'; shortages: Shortage[]; answer: (ok: boolean) => void }
  | { kind: 'approve'; permission: Permission; answer: (token: string | null) => void };

export const prompt = signal<Prompt | null>(null);

export interface Try { confirmLowStock: boolean; opts: CallOptions }

/** Runs an action, asking whatever it needs; null when staff gave up. */
export async function gated<T>(attempt: (t: Try) => Promise<T>, key?: string): Promise<T | null> {
  const t: Try = { confirmLowStock: false, opts: key ? { key } : {} };
  for (let round = 0; ; round++) {
    try {
      return await attempt(t);
    } catch (e) {
      if (!(e instanceof ApiFailure) || round > 4) throw e;
      if (e.status === 409 && e.code === 'insufficient_stock' && !t.confirmLowStock) {
        const ok = await new Promise<boolean>((answer) => (prompt.value = { kind: 'stock', shortages: (e.details.shortages as Shortage[] | undefined) ?? [], answer }));
        prompt.value = null;
        if (!ok) return null;
        t.confirmLowStock = true;
        t.opts = { ...t.opts, key: uuid() };
        continue;
      }
      if (e.status === 403 && e.details?.overridable === true && !t.opts.overrideToken) {
        const permission = e.details.permission as Permission;
        const token = await new Promise<string | null>((answer) => (prompt.value = { kind: 'approve', permission, answer }));
        prompt.value = null;
        if (!token) return null;
        t.opts = { ...t.opts, key: uuid(), overrideToken: token };
        continue;
      }
      throw e;
    }
  }
}

export function GatePrompt() {
  const p = prompt.value;
  if (!p) return null;
  return (
    <div class="sv-veil">
      {p.kind === 'stock' ? <StockQuestion shortages={p.shortages} answer={p.answer} /> : <Approval permission={p.permission} answer={p.answer} />}
    </div>
  );
}

function StockQuestion({ shortages, answer }: { shortages: Shortage[]; answer: (ok: boolean) => void }) {
  useEffect(() => {
    const on = (e: KeyboardEvent) => { if (e.key === 'Escape') answer(false); };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, []);
  return (
    <section class="sv-sheet" role="dialog" aria-modal="true" aria-label={tr('stock.title')}>
      <h2>{tr('stock.title')}</h2>
      <p>{tr('stock.body')}</p>
      <ul class="sv-list">
        {shortages.map((s) => (
          <li key={s.ingredientId}>
            <strong>{s.name}</strong>: {tr('stock.line', { needed: qty(s.neededMilli, s.baseUnit), onHand: qty(s.onHandMilli, s.baseUnit) })}
          </li>
        ))}
      </ul>
      <div class="sv-row">
        <button class="sv-btn" onClick={() => answer(false)}>{tr('common.back')}</button>
        <button class="sv-btn sv-primary" onClick={() => answer(true)}>{tr('stock.sell')}</button>
      </div>
    </section>
  );
}

function Approval({ permission, answer }: { permission: Permission; answer: (t: string | null) => void }) {
  const approvers = directory.value.filter((s) => s.role === 'owner' || s.role === 'manager');
  const [who, setWho] = useState<string | null>(approvers.length === 1 ? approvers[0].id : null);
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
  // a keyboard works as on the lock screen: digits, Backspace, Enter, and Escape to give up
  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (e.key === 'Escape') { e.preventDefault(); answer(null); return; }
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
      setError(errText(e, 'override'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="sv-sheet" role="dialog" aria-modal="true" aria-label={tr('approve.title')}>
      <h2>{tr('approve.title')}</h2>
      <p>{tr('approve.body', { what: tr(`perm.${permission}` as Key) })}</p>
      <div class="sv-row sv-wrap" role="group" aria-label={tr('approve.who')}>
        {approvers.map((s) => (
          <button key={s.id} class={`sv-btn ${who === s.id ? 'sv-on' : ''}`} aria-pressed={who === s.id} onClick={() => { setWho(s.id); setPin(''); setError(null); }}>
            {s.name}
          </button>
        ))}
      </div>
      {who && (
        <Keypad
          places={places} filled={pin.length} withOk={tile?.pinLength == null} disabled={busy}
          onDigit={digit}
          onBack={() => setPin(pin.slice(0, -1))}
          onOk={() => submit(pin)}
          labels={{ pad: tr('approve.pin'), entered: tr('approve.entered', { n: pin.length }), back: tr('pad.del'), ok: tr('approve.ok') }}
        />
      )}
      {error && <p class="sv-error" role="alert">{error}</p>}
      <div class="sv-row">
        <button class="sv-btn" onClick={() => answer(null)}>{tr('common.cancel')}</button>
      </div>
    </section>
  );
}
