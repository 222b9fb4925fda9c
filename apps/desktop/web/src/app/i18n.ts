// The one message table per language. Every family adds its own messages
// (keys prefixed by the family) with registerMessages; codes of the API and of
// the shell translate through "error.<code>" and field codes through
// "field.<code>".
import { computed, signal } from '@preact/signals';
import { AppError } from './errors';

export type Locale = 'es' | 'en';
export type Messages = Record<string, string>;

const tables: Record<Locale, Messages> = { es: {}, en: {} };

export function registerMessages(m: { es: Messages; en: Messages }): void {
  Object.assign(tables.es, m.es);
  Object.assign(tables.en, m.en);
}

/** Before setup: the system's language when it is Spanish, else English. */
export function systemLocale(): Locale {
  if (typeof navigator === 'undefined') return 'es'; // the tests' own process reads the frame's rules too
  const langs = navigator.languages?.length ? navigator.languages : [navigator.language];
  return langs[0]?.toLowerCase().startsWith('es') ? 'es' : 'en';
}

export const locale = signal<Locale>(systemLocale());

/** The location's money and time settings; before setup only the language is known. */
export interface Formats {
  currency: string;
  currencyDigits: number;
  timezone: string;
}
export const formats = signal<Formats>({ currency: 'USD', currencyDigits: 2, timezone: 'UTC' });

export function has(key: string): boolean {
  return key in tables[locale.value];
}

const plurals = computed(() => new Intl.PluralRules(locale.value));

/**
 * The text of `key` in the current language; {name} placeholders are filled
 * from params, and {n|one|other} takes the form that agrees with the count n
 * ("{n} {n|pendiente|pendientes}").
 */
export function t(key: string, params: Record<string, string | number> = {}): string {
  const text = tables[locale.value][key] ?? tables.en[key] ?? key;
  return text
    .replace(/\{(\w+)\|([^|}]*)\|([^}]*)\}/g, (m, name: string, one: string, other: string) =>
      name in params ? (plurals.value.select(Number(params[name])) === 'one' ? one : other) : m,
    )
    .replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

/** What to tell a person about an error: our text for its code, else the hub's message. */
export function errorText(e: AppError): string {
  // A hub error keeps its code; its cause, when the hub names one we can act on, says more.
  const key = e.code === 'internal_error' && e.details.cause === 'disk_full' ? 'error.disk_full' : `error.${e.code}`;
  // Nothing to translate: our words, with the failure's own text for whoever supports the restaurant.
  if (e.code === 'internal') return e.message && e.message !== 'internal' ? `${t(key)} (${e.message})` : t(key);
  if (has(key)) {
    const retry = e.details.retryAfterMs;
    return t(key, { seconds: typeof retry === 'number' ? Math.ceil(retry / 1000) : '', message: e.message });
  }
  return e.message || t('error.internal');
}

/** The text for one field code of a 422 answer. */
/** A field code of the hub in words; a code without words of its own still says what to do. */
export function fieldText(code: string): string {
  const key = `field.${code}`;
  return has(key) ? t(key) : t('field.other');
}

// A calendar day names itself, whatever the location's zone.
const shortDayFormat = computed(() => new Intl.DateTimeFormat(locale.value, { day: 'numeric', month: 'short', timeZone: 'UTC' }));
// Spanish writes 18:57, a US reader 6:57 PM (no leading zero on the hour).
const timeFormat = computed(
  () => new Intl.DateTimeFormat(locale.value, { hour: locale.value === 'en' ? 'numeric' : '2-digit', minute: '2-digit', timeZone: safeZone() }),
);
const dateTimeFormat = computed(
  () =>
    new Intl.DateTimeFormat(locale.value, {
      dateStyle: 'medium',
      timeStyle: 'short',
      timeZone: safeZone(),
    }),
);

function safeZone(): string {
  const zone = formats.value.timezone;
  try {
    new Intl.DateTimeFormat('en', { timeZone: zone });
    return zone;
  } catch {
    return 'UTC';
  }
}

/** Unix ms as a time of day in the location's time zone. */
export function time(ms: number): string {
  return timeFormat.value.format(new Date(ms));
}

/** A calendar day "YYYY-MM-DD" as the language writes a short day: "11 dic", "Dec 11". */
export function shortDay(day: string): string {
  const [y, m, d] = day.split('-').map(Number);
  if (!y || !m || !d) return day;
  return shortDayFormat.value.format(new Date(Date.UTC(y, m - 1, d)));
}

export function dateTime(ms: number): string {
  return dateTimeFormat.value.format(new Date(ms));
}
