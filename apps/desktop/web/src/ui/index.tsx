// The design system's components. Each control has an accessible role and
// name, so people with screen readers (and the tests) find it by both.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef } from 'preact/hooks';
import { signal } from '@preact/signals';

// ---- Text that comes from data ---------------------------------------------

/**
 * The text of a record (a name, a note, a reason) as a string to put inside
 * another text (a message, a label): its own isolated run, so its direction
 * marks cannot turn what follows it, on one line.
 */
export function isolate(text: string | null | undefined): string {
  return `\u2068${oneLine(plain(text))}\u2069`;
}
const oneLine = (s: string) => s.replace(/[\r\n\u2028\u2029]+/g, ' ');

// Marks that turn the direction of the text around them (an isolate's end
// among them): data shows without them, so it cannot close its own isolation
// or spell itself backwards.
const BIDI = /[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]/g;
/** Text from data without its direction marks. */
export function plain(text: string | null | undefined): string {
  return (text ?? '').replace(BIDI, '');
}
// An option's label: the isolates that isolate() put around its names stay (an
// option holds no element to isolate with); every other mark goes.
const OVERRIDES = /[\u202a-\u202e\u2066\u2067\u200e\u200f\u061c]/g;
/** An option's label as it is drawn: the isolates of its names kept, every other mark gone. */
export const optionText = (label: string) => label.replace(OVERRIDES, '');

/**
 * Text from data shown as its own isolated run (`dir="auto"`), on one line,
 * cut with an ellipsis where it does not fit, the whole of it on hover and for
 * screen readers. `lines` lets a note wrap (its line breaks kept).
 */
export function Name({ text, lines, class: cls }: { text: string | null | undefined; lines?: boolean; class?: string }) {
  const v = plain(text);
  if (lines) {
    return (
      <bdi dir="auto" class={`data-text data-lines${cls ? ` ${cls}` : ''}`}>
        {v}
      </bdi>
    );
  }
  const flat = oneLine(v);
  return (
    <bdi dir="auto" class={`data-text${cls ? ` ${cls}` : ''}`} title={flat}>
      {flat}
    </bdi>
  );
}
export { Name as DataText };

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
  label: ComponentChildren;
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
              {o.label.replace(OVERRIDES, '')}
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

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * A modal dialog: focus moves into it, Tab and Shift+Tab stay inside it, and
 * focus returns where it was when it closes; Escape and the backdrop close it
 * when onClose is given. Its title is data-safe text.
 */
export function Dialog({ title, onClose, children }: { title: string; onClose?: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const close = useRef(onClose);
  close.current = onClose;
  // before the first paint: a key pressed as soon as the dialog shows already reaches it
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const box = ref.current;
    const first = box?.querySelector<HTMLElement>('input, select, textarea, button:not([disabled]), [tabindex]:not([tabindex="-1"])');
    (first ?? box)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && close.current) {
        e.preventDefault();
        close.current();
        return;
      }
      if (e.key !== 'Tab' || !box) return;
      const all = Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.offsetParent !== null || el === document.activeElement);
      if (all.length === 0) {
        e.preventDefault();
        box.focus();
        return;
      }
      const at = all.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && (at <= 0)) {
        e.preventDefault();
        all[all.length - 1].focus();
      } else if (!e.shiftKey && (at === -1 || at === all.length - 1)) {
        e.preventDefault();
        all[0].focus();
      }
    };
    // focus that reaches what lies behind (a click there) comes back in
    const onFocus = (e: FocusEvent) => {
      if (box && e.target instanceof Node && !box.contains(e.target)) (first ?? box).focus();
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocus);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocus);
      if (before && before.isConnected) before.focus?.();
    };
  }, []);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && onClose?.()}>
      <div class="card dialog stack" role="dialog" aria-modal="true" aria-labelledby={titleId} ref={ref} tabIndex={-1}>
        <h2 id={titleId}>
          <Name text={title} />
        </h2>
        {children}
      </div>
    </div>
  );
}

// ---- Tabs, scrolling regions ------------------------------------------------

/**
 * A row of tabs (categories, areas, sections): role tablist/tab, the chosen
 * one selected, arrow keys, Home and End move and choose. Labels are data-safe.
 * `panelId` names the region the tabs control.
 */
export function Tabs<K extends string>({
  label,
  tabs,
  current,
  onPick,
  panelId,
  class: cls,
}: {
  label: string;
  tabs: { key: K; label: string; extra?: ComponentChildren }[];
  current: K | null;
  onPick: (key: K) => void;
  panelId?: string;
  class?: string;
}) {
  const list = useRef<HTMLDivElement>(null);
  const onKey = (e: KeyboardEvent) => {
    const at = tabs.findIndex((x) => x.key === current);
    let next = -1;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (at + 1) % tabs.length;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0 || !tabs.length) return;
    e.preventDefault();
    onPick(tabs[next].key);
    requestAnimationFrame(() => list.current?.querySelectorAll<HTMLElement>('[role="tab"]')[next]?.focus());
  };
  const chosen = current !== null && tabs.some((x) => x.key === current);
  return (
    <div class={`tab-list${cls ? ` ${cls}` : ''}`} role="tablist" aria-label={label} ref={list} onKeyDown={onKey}>
      {tabs.map((x, i) => {
        const on = x.key === current || (!chosen && i === 0);
        return (
          <button
            key={x.key}
            type="button"
            role="tab"
            class="tab-item"
            aria-selected={x.key === current ? 'true' : 'false'}
            aria-controls={panelId}
            tabIndex={on ? 0 : -1}
            onClick={() => onPick(x.key)}
          >
            <Name text={x.label} />
            {x.extra}
          </button>
        );
      })}
    </div>
  );
}

/** A region that scrolls: reachable and scrollable by keyboard, named for screen readers. */
export function Scroll({ label, children, class: cls, id }: { label: string; children: ComponentChildren; class?: string; id?: string }) {
  return (
    <div class={`scroll${cls ? ` ${cls}` : ''}`} role="region" aria-label={label} tabIndex={0} id={id}>
      {children}
    </div>
  );
}

/**
 * A state that keeps a control from being used, in words beside its name (a
 * sold-out dish, a closed area): a badge in the flow that covers nothing.
 */
export function StateBadge({ text, kind = 'warn' }: { text: string; kind?: 'warn' | 'muted' | 'danger' | 'ok' }) {
  return <span class={`state-badge state-${kind}`}>{text}</span>;
}

/** A tile (a table, a dish, a person): its name contained, a line under it, a state in words. */
export function Tile({
  name,
  sub,
  state,
  pressed,
  disabled,
  onClick,
  label,
  children,
  class: cls,
}: {
  name: string;
  sub?: ComponentChildren;
  state?: string;
  pressed?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  /** the accessible name when it must say more than the name and the line */
  label?: string;
  children?: ComponentChildren;
  class?: string;
}) {
  return (
    <button
      type="button"
      class={`tile${cls ? ` ${cls}` : ''}`}
      aria-pressed={pressed === undefined ? undefined : pressed ? 'true' : 'false'}
      aria-disabled={disabled ? 'true' : undefined}
      data-off={disabled ? 'true' : undefined}
      onClick={disabled ? undefined : onClick}
      aria-label={label}
    >
      <span class="tile-title">
        <Name text={name} />
      </span>
      {sub !== undefined && <span class="tile-sub">{sub}</span>}
      {state && <StateBadge text={state} />}
      {children}
    </button>
  );
}

export interface Toast {
  id: number;
  text: string;
  kind: 'info' | 'warn' | 'error' | 'ok';
  key?: string;
  at?: number;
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
  toasts.value = [...toasts.value.filter((x) => !repeat(x)), { id, text, kind, key, at: Date.now() }];
  if (ms > 0) setTimeout(() => dismissToast(id), ms);
}

// A toast belongs to the screen it was made on: another screen drops it. One
// made just now belongs to the action that moved to the new screen, and stays.
const FRESH_MS = 1500;
/** The route changed: toasts of the screen before go. */
export function leftScreen(): void {
  const now = Date.now();
  const kept = toasts.peek().filter((x) => now - (x.at ?? 0) < FRESH_MS);
  if (kept.length !== toasts.peek().length) toasts.value = kept;
}
/** Drops every toast (a sign-out, a new phase). */
export function clearToasts(): void {
  toasts.value = [];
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
