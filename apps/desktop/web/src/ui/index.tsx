// The design system's components. Each control has an accessible role and
// name, so people with screen readers (and the tests) find it by both.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import { signal } from '@preact/signals';

type ButtonProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  variant?: 'primary' | 'secondary' | 'danger' | 'ghost';
  size?: 'md' | 'lg';
  block?: boolean;
  busy?: boolean;
  type?: 'button' | 'submit';
  disabled?: boolean;
};

export function Button({ variant = 'secondary', size = 'md', block, busy, class: cls, type = 'button', disabled, children, ...rest }: ButtonProps) {
  const classes = ['btn', `btn-${variant}`, size === 'lg' && 'btn-lg', block && 'btn-block', cls].filter(Boolean).join(' ');
  return (
    <button type={type} class={classes} disabled={disabled || busy} aria-busy={busy ? 'true' : undefined} {...rest}>
      {children}
    </button>
  );
}

interface FieldProps {
  label: string;
  error?: string | null;
  hint?: string;
  children: (ids: { id: string; describedBy?: string; invalid: boolean }) => ComponentChildren;
}

/** A labelled control with its hint and its error underneath. */
export function Field({ label, error, hint, children }: FieldProps) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  const errId = error ? `${id}-err` : undefined;
  const describedBy = [hintId, errId].filter(Boolean).join(' ') || undefined;
  return (
    <div class="field">
      <label class="field-label" for={id}>
        {label}
      </label>
      {children({ id, describedBy, invalid: !!error })}
      {hint && (
        <span class="field-hint" id={hintId}>
          {hint}
        </span>
      )}
      {error && (
        <span class="field-error" id={errId} role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

type InputProps = Omit<JSX.HTMLAttributes<HTMLInputElement>, 'label' | 'onInput' | 'value'> & {
  label: string;
  value: string;
  onValue: (v: string) => void;
  error?: string | null;
  hint?: string;
  type?: string;
  inputMode?: string;
  autoComplete?: string;
  maxLength?: number;
  placeholder?: string;
};

export function TextField({ label, value, onValue, error, hint, ...rest }: InputProps) {
  return (
    <Field label={label} error={error} hint={hint}>
      {({ id, describedBy, invalid }) => (
        <input
          id={id}
          class="input"
          value={value}
          onInput={(e) => onValue((e.target as HTMLInputElement).value)}
          aria-invalid={invalid ? 'true' : undefined}
          aria-describedby={describedBy}
          {...(rest as JSX.HTMLAttributes<HTMLInputElement>)}
        />
      )}
    </Field>
  );
}

interface SelectProps {
  label: string;
  value: string;
  onValue: (v: string) => void;
  options: { value: string; label: string }[];
  error?: string | null;
  hint?: string;
}

export function SelectField({ label, value, onValue, options, error, hint }: SelectProps) {
  return (
    <Field label={label} error={error} hint={hint}>
      {({ id, describedBy, invalid }) => (
        <select
          id={id}
          class="select"
          value={value}
          onChange={(e) => onValue((e.target as HTMLSelectElement).value)}
          aria-invalid={invalid ? 'true' : undefined}
          aria-describedby={describedBy}
        >
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

export function Checkbox({ label, checked, onValue }: { label: string; checked: boolean; onValue: (v: boolean) => void }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} onChange={(e) => onValue((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

export function Banner({ kind = 'info', children, top }: { kind?: 'info' | 'warn' | 'error' | 'ok'; children: ComponentChildren; top?: boolean }) {
  const role = kind === 'error' || kind === 'warn' ? 'alert' : 'status';
  return (
    <div class={`banner banner-${kind}${top ? ' banner-top' : ''}`} role={role}>
      {children}
    </div>
  );
}

export function Spinner({ label }: { label: string }) {
  return (
    <div class="row" role="status" aria-live="polite">
      <div class="spinner" aria-hidden="true" />
      <span>{label}</span>
    </div>
  );
}

/** A full page with one centred panel: start screens, errors, waiting. */
export function CenterPanel({ children, wide, label }: { children: ComponentChildren; wide?: boolean; label?: string }) {
  return (
    <main class="center-page" aria-label={label}>
      <section class={`card panel stack${wide ? ' panel-wide' : ''}`}>{children}</section>
    </main>
  );
}

/** A modal dialog; Escape and the backdrop close it when onClose is given. */
export function Dialog({ title, onClose, children }: { title: string; onClose?: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>('input, select, button, [tabindex]');
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && onClose) onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      before?.focus?.();
    };
  }, []);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && onClose?.()}>
      <div class="card dialog stack" role="dialog" aria-modal="true" aria-labelledby={titleId} ref={ref}>
        <h2 id={titleId}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

export interface Toast {
  id: number;
  text: string;
  kind: 'info' | 'warn' | 'error' | 'ok';
  key?: string;
}
export const toasts = signal<Toast[]>([]);
let toastId = 0;

/**
 * A short message in the corner; a tap dismisses it. A repeat (the same text,
 * or the same `key`, as "order sent" toasts have) takes the place of the one
 * on screen, so a busy run of them stays one toast.
 */
export function toast(text: string, kind: Toast['kind'] = 'info', ms = 6000, key?: string): void {
  const id = ++toastId;
  const repeat = (x: Toast) => x.text === text || (key !== undefined && x.key === key);
  toasts.value = [...toasts.value.filter((x) => !repeat(x)), { id, text, kind, key }];
  if (ms > 0) setTimeout(() => dismissToast(id), ms);
}
export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

// Docks mounted now: while a screen holds one, the toasts show there instead of the corner.
const docks = signal(0);

function ToastList({ dismissLabel, cls }: { dismissLabel: string; cls: string }) {
  return (
    <div class={cls} aria-live="polite">
      {toasts.value.map((t) => (
        <button key={t.id} class={`card toast banner banner-${t.kind}`} onClick={() => dismissToast(t.id)} aria-label={`${t.text}. ${dismissLabel}`}>
          {t.text}
        </button>
      ))}
    </div>
  );
}

/** The toasts in the corner, unless a screen docks them. */
export function Toasts({ dismissLabel }: { dismissLabel: string }) {
  return docks.value > 0 ? null : <ToastList dismissLabel={dismissLabel} cls="toasts" />;
}

/**
 * A place in a screen's own flow for the toasts, for a screen with no corner
 * to spare: put where its layout can give the room (a scrolling list's end),
 * the toasts then cover nothing.
 */
export function ToastDock({ dismissLabel }: { dismissLabel: string }) {
  useEffect(() => {
    docks.value++;
    return () => void docks.value--;
  }, []);
  return toasts.value.length ? <ToastList dismissLabel={dismissLabel} cls="toasts-dock" /> : null;
}

/** The dots and the keys of a PIN pad. `places` dots; OK key when `withOk`. */
export function Keypad({
  places,
  filled,
  withOk,
  disabled,
  onDigit,
  onBack,
  onOk,
  labels,
}: {
  places: number;
  filled: number;
  withOk: boolean;
  disabled?: boolean;
  onDigit: (d: string) => void;
  onBack: () => void;
  onOk: () => void;
  labels: { pad: string; entered: string; back: string; ok: string };
}) {
  const keys = ['1', '2', '3', '4', '5', '6', '7', '8', '9'];
  return (
    <div class="stack" role="group" aria-label={labels.pad}>
      <div class="pin-dots" role="img" aria-label={labels.entered}>
        {Array.from({ length: places }, (_, i) => (
          <span key={i} class="pin-dot" data-filled={i < filled ? 'true' : 'false'} />
        ))}
      </div>
      <div class="keypad">
        {keys.map((k) => (
          <button key={k} type="button" class="key" disabled={disabled} onClick={() => onDigit(k)}>
            {k}
          </button>
        ))}
        <button type="button" class="key" disabled={disabled || filled === 0} onClick={onBack} aria-label={labels.back}>
          ⌫
        </button>
        <button type="button" class="key" disabled={disabled} onClick={() => onDigit('0')}>
          0
        </button>
        {withOk ? (
          <button type="button" class="key key-ok" disabled={disabled || filled < 4} onClick={onOk}>
            {labels.ok}
          </button>
        ) : (
          <span />
        )}
      </div>
    </div>
  );
}
