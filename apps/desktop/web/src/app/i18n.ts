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
  const key = `error.${e.code}`;
  // Nothing to translate: our words, with the failure's own text for whoever supports the restaurant.
  if (e.code === 'internal') return e.message && e.message !== 'internal' ? `${t(key)} (${e.message})` : t(key);
  if (has(key)) {
    const retry = e.details.retryAfterMs;
    return t(key, { seconds: typeof retry === 'number' ? Math.ceil(retry / 1000) : '', message: e.message });
  }
  return e.message || t('error.internal');
}

/** The text for one field code of a 422 answer. */
export function fieldText(code: string): string {
  const key = `field.${code}`;
  return has(key) ? t(key) : code;
}

const moneyFormat = computed(() => {
  const f = formats.value;
  return new Intl.NumberFormat(locale.value, {
    style: 'currency',
    currency: f.currency,
    minimumFractionDigits: f.currencyDigits,
    maximumFractionDigits: f.currencyDigits,
  });
});

/** Minor units of the location's currency, as text. */
export function money(minor: number): string {
  const digits = formats.value.currencyDigits;
  return moneyFormat.value.format(minor / 10 ** digits);
}

/** The decimal and grouping marks of the language, as Intl writes money in it. */
const marks = computed(() => {
  const parts = new Intl.NumberFormat(locale.value).formatToParts(12345.5);
  return {
    decimal: parts.find((p) => p.type === 'decimal')?.value ?? '.',
    group: parts.find((p) => p.type === 'group')?.value ?? ',',
  };
});

/**
 * An integer of `digits` decimals as a bare number to type over, with the
 * language's decimal mark and no grouping: all its decimals when `fixed`
 * (money: "1234,50"), else without trailing zeros ("22,5", "18").
 */
export function numberText(n: number, digits: number, fixed = false): string {
  if (digits === 0) return String(n);
  const s = String(Math.abs(n)).padStart(digits + 1, '0');
  const frac = fixed ? s.slice(-digits) : s.slice(-digits).replace(/0+$/, '');
  return `${n < 0 ? '-' : ''}${s.slice(0, -digits)}${frac ? marks.value.decimal + frac : ''}`;
}

/** Minor units as a bare amount to type over: "1234,50" in Spanish, "1234.50" in English. */
export function amountText(minor: number): string {
  return numberText(minor, formats.value.currencyDigits, true);
}

/** A typed amount of money in minor units (nothing typed is 0), or null (see parseDecimal). */
export function parseAmount(text: string): number | null {
  if (text.trim() === '') return 0;
  return parseDecimal(text, formats.value.currencyDigits);
}

/**
 * A typed number as an integer of `digits` decimals (0 for whole numbers),
 * worked out on the digits (no floating point); null when it is not one or
 * nothing was typed. The language's decimal mark separates the fraction and
 * its grouping mark may group thousands ("1.000" is a thousand in Spanish,
 * never one); the other habit of keyboards, the grouping mark before 1 to
 * `digits` final digits ("107.75" in Spanish), is read as the decimal mark:
 * it cannot group there. A leading minus only where `signed`.
 */
export function parseDecimal(text: string, digits: number, signed = false): number | null {
  const { decimal, group } = marks.value;
  let s = text.replace(/[\s\u00a0\u202f]/g, '');
  const negative = /^[-\u2212]/.test(s);
  if (negative) {
    if (!signed) return null;
    s = s.slice(1);
  }
  if (s === '') return null;
  const esc = (c: string) => c.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  // a group never starts with 0: "0.125" in Spanish is the other habit's fraction
  const grouped = new RegExp(`^[1-9]\\d{0,2}(?:${esc(group)}\\d{3})+$`);
  const split = (mark: string): [string, string] => {
    const at = s.indexOf(mark);
    return [s.slice(0, at), s.slice(at + mark.length)];
  };
  let int: string;
  let frac = '';
  if (s.split(decimal).length === 2) [int, frac] = split(decimal);
  else if (s.includes(decimal)) return null;
  else if (grouped.test(s) || /^\d+$/.test(s)) int = s;
  else if (s.split(group).length === 2) [int, frac] = split(group);
  else return null;
  if (grouped.test(int)) int = int.split(group).join('');
  if (!/^\d*$/.test(int) || !/^\d*$/.test(frac) || (int === '' && frac === '') || frac.length > digits) return null;
  const n = Number((int || '0') + frac.padEnd(digits, '0'));
  if (!Number.isSafeInteger(n)) return null;
  return negative && n !== 0 ? -n : n;
}

// A calendar day names itself, whatever the location's zone.
const shortDayFormat = computed(() => new Intl.DateTimeFormat(locale.value, { day: 'numeric', month: 'short', timeZone: 'UTC' }));
const timeFormat = computed(
  () => new Intl.DateTimeFormat(locale.value, { hour: '2-digit', minute: '2-digit', timeZone: safeZone() }),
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
