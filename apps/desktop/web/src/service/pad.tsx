// A large-key keypad for amounts, and an amount field built on it. The keypad
// works as on a till, digits going in from the right ("1", "12", "1250" =
// 12,50); a keyboard writes the amount as people write it ("1000", "12,50").
// Both end in the same exact reading of the box's text.
import { useRef, useState } from 'preact/hooks';
import { keypadAmount, MAX_KEYPAD, minorText, money, t, toMinor } from '../app';
import { Button } from '../ui';

const keys = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '00', '0', 'del'];

export function Pad({ label, onKey }: { label: string; onKey: (k: string) => void }) {
  return (
    <div class="sv-pad" role="group" aria-label={label}>
      {keys.map((k) => (
        <button key={k} type="button" class="sv-key" aria-label={k === 'del' ? t('svc.pad.del') : k} onClick={() => onKey(k)}>
          {k === 'del' ? '⌫' : k}
        </button>
      ))}
    </div>
  );
}


/**
 * The box after a keypad key. Text written on a keyboard is continued as
 * writing (a "0" after "12,5" makes "12,50"), so mixing the two never turns
 * what is there into something ten or a hundred times larger.
 */
export function afterKey(typed: string | null, cents: number, k: string): { typed: string | null; cents: number | null } {
  if (typed === null) return { typed: null, cents: keypadAmount(cents, k) };
  const text = k === 'del' ? typed.slice(0, -1) : typed + k;
  return { typed: text, cents: readAmount(text) };
}

/** The amount in the box, or null when it cannot be read (or is out of range). */
export function readAmount(text: string): number | null {
  const n = text.trim() === '' ? 0 : toMinor(text);
  return n !== null && n <= MAX_KEYPAD ? n : null;
}

/**
 * `cents` is what will be taken; `onChange` gets null while the box holds
 * something that is no amount, so nothing else is taken meanwhile.
 */
export function AmountField({ label, cents, onChange, onEnter, quick, waiting }: {
  label: string; cents: number | null; onChange: (c: number | null) => void; onEnter?: () => void; quick?: number[];
  /** the amount is on its way from the hub: the box is empty, and that is no error */
  waiting?: boolean;
}) {
  // the text being written (or written and unreadable): shown as it is while it is what the amount came from
  const [written, setWritten] = useState<string | null>(null);
  // the last writing, which a keypad key continues
  const kept = useRef<string | null>(null);
  const fresh = useRef(false);
  const agrees = (w: string | null) => w !== null && w.trim() !== '' && (cents === null || readAmount(w) === cents);
  const text = agrees(written) ? written! : cents ? minorText(cents) : '';
  return (
    <div class="sv-amount">
      <label class="sv-amount-label">
        {label}
        <input
          class="sv-amount-input" inputMode="decimal" value={waiting ? '' : text} aria-label={label} placeholder={waiting ? '…' : minorText(0)}
          aria-invalid={cents === null && !waiting ? 'true' : undefined}
          // typing replaces what the box shows: a digit never lands before its cents
          onFocus={(e) => { fresh.current = true; e.currentTarget.select(); }}
          // the click that focused the box keeps the selection it made
          onMouseUp={(e) => { if (fresh.current) e.preventDefault(); fresh.current = false; }}
          onInput={(e) => {
            const value = (e.currentTarget as HTMLInputElement).value;
            setWritten(value);
            kept.current = value;
            onChange(readAmount(value));
          }}
          onKeyDown={(e) => { if (e.key === 'Enter' && onEnter && cents !== null) { e.preventDefault(); onEnter(); } }}
          // read back in the language's way once written
          onBlur={() => { if (cents !== null) setWritten(null); }}
        />
      </label>
      {/* a row kept for the amounts to suggest, filled or not: the keypad under it never moves */}
      {quick && (
        <div class="sv-quick">
          {quick.map((q) => <Button class="sv-chip" key={q} type="button" onClick={() => { setWritten(null); kept.current = null; onChange(q); }}>{money(q)}</Button>)}
        </div>
      )}
      <Pad label={label} onKey={(k) => {
        const next = afterKey(agrees(kept.current) ? kept.current : null, waiting ? 0 : cents ?? 0, k);
        kept.current = next.typed;
        setWritten(next.typed !== null && next.cents === null ? next.typed : null);
        onChange(next.cents);
      }} />
    </div>
  );
}
