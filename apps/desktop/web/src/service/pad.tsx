// A large-key keypad for PINs and amounts, and an amount field built on it:
// digits go in from the right, as on a till ("1", "12", "1250" = 12,50).
import { currencyDigits, money } from './frame';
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

/** Typed digits to minor units. */
export function padAmount(cents: number, k: string): number {
  if (k === 'del') return Math.floor(cents / 10);
  const next = Number(String(cents) + k);
  return next > 100_000_000 ? cents : next;
}

export function AmountField({ label, cents, onChange, quick }: {
  label: string; cents: number; onChange: (c: number) => void; quick?: number[];
}) {
  const digits = currencyDigits();
  const text = (cents / 10 ** digits).toFixed(digits);
  return (
    <div class="sv-amount">
      <label class="sv-amount-label">
        {label}
        <input
          class="sv-amount-input" inputMode="decimal" value={text} aria-label={label}
          onInput={(e) => {
            const v = (e.currentTarget as HTMLInputElement).value.replace(',', '.');
            const n = Math.round(Number(v) * 10 ** digits);
            if (Number.isFinite(n) && n >= 0) onChange(n);
          }}
        />
      </label>
      {quick && quick.length > 0 && (
        <div class="sv-row sv-wrap">
          {quick.map((q) => <button key={q} type="button" class="sv-btn sv-chip" onClick={() => onChange(q)}>{money(q)}</button>)}
        </div>
      )}
      <Pad label={label} onKey={(k) => onChange(padAmount(cents, k))} />
    </div>
  );
}
