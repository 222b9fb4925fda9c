// A large-key keypad for PINs and amounts, and an amount field built on it:
// digits go in from the right, as on a till ("1", "12", "1250" = 12,50).
import { useState } from 'preact/hooks';
import { amountText, money, parseAmount } from './frame';
import { tr } from './text';

const keys = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '00', '0', 'del'];

export function Pad({ label, onKey }: { label: string; onKey: (k: string) => void }) {
  return (
    <div class="sv-pad" role="group" aria-label={label}>
      {keys.map((k) => (
        <button key={k} type="button" class="sv-key" aria-label={k === 'del' ? tr('pad.del') : k} onClick={() => onKey(k)}>
          {k === 'del' ? '⌫' : k}
        </button>
      ))}
    </div>
  );
}

const MAX = 100_000_000;

/** Typed digits to minor units. */
export function padAmount(cents: number, k: string): number {
  if (k === 'del') return Math.floor(cents / 10);
  const next = Number(String(cents) + k);
  return next > MAX ? cents : next;
}

export function AmountField({ label, cents, onChange, quick }: {
  label: string; cents: number; onChange: (c: number) => void; quick?: number[];
}) {
  // what is being typed stays as typed; the amount shows in the language's own way otherwise
  const [typing, setTyping] = useState<string | null>(null);
  const text = typing ?? amountText(cents);
  const invalid = typing !== null && parseAmount(typing) === null;
  return (
    <div class="sv-amount">
      <label class="sv-amount-label">
        {label}
        <input
          class="sv-amount-input" inputMode="decimal" value={text} aria-label={label} aria-invalid={invalid ? 'true' : undefined}
          onInput={(e) => {
            const raw = (e.currentTarget as HTMLInputElement).value;
            setTyping(raw);
            const n = parseAmount(raw);
            if (n !== null && n <= MAX) onChange(n);
          }}
          onBlur={() => setTyping(null)}
        />
      </label>
      {quick && quick.length > 0 && (
        <div class="sv-row sv-wrap">
          {quick.map((q) => <button key={q} type="button" class="sv-btn sv-chip" onClick={() => { setTyping(null); onChange(q); }}>{money(q)}</button>)}
        </div>
      )}
      <Pad label={label} onKey={(k) => { setTyping(null); onChange(padAmount(cents, k)); }} />
    </div>
  );
}
