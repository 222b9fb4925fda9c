// Money and quantities as integers, never floating point. Amounts are the
// currency's minor units; ingredient costs are millionths of a minor unit per
// base unit (g, ml, piece); quantities are thousandths of the base unit. The
// hub works every figure out; these functions only read what a person types
// and write what the hub answered.
import { computed } from '@preact/signals';
import { formats, locale } from './i18n';

export interface Marks {
  decimal: string;
  group: string;
}

export function marksOf(tag: string): Marks {
  const parts = new Intl.NumberFormat(tag).formatToParts(12345.5);
  return {
    decimal: parts.find((p) => p.type === 'decimal')?.value ?? '.',
    group: parts.find((p) => p.type === 'group')?.value ?? ',',
  };
}

const esc = (c: string) => c.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * A typed number as an integer of `digits` decimals, read with `marks`:
 * the decimal mark separates the fraction and the grouping mark may group
 * thousands ("1.000" is a thousand in Spanish, never one); the other habit of
 * keyboards, the grouping mark before 1 to `digits` final digits ("107.75" in
 * Spanish), is read as the decimal mark, as it cannot group there. Null for
 * anything else, more decimals than `digits` included; a leading minus only
 * where `signed`.
 */
export function readNumber(text: string, digits: number, marks: Marks, signed = false): number | null {
  const { decimal, group } = marks;
  let s = text.replace(/[\s\u00a0\u202f]/g, '');
  const negative = /^[-\u2212]/.test(s);
  if (negative) {
    if (!signed) return null;
    s = s.slice(1);
  }
  if (s === '') return null;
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

/** An integer of `digits` decimals as bare text: all its decimals when `fixed`, else none that are trailing zeros. */
export function writeNumber(n: number, digits: number, decimal: string, fixed = false, minDigits = 0): string {
  if (digits === 0) return String(n);
  const s = String(Math.abs(n)).padStart(digits + 1, '0');
  let frac = s.slice(-digits);
  if (!fixed) {
    frac = frac.replace(/0+$/, '');
    if (frac.length < minDigits) frac = frac.padEnd(minDigits, '0');
  }
  return `${n < 0 ? '-' : ''}${s.slice(0, -digits)}${frac ? decimal + frac : ''}`;
}

// ---- How the restaurant's country writes its money -------------------------

// The location knows its currency, zone and language, not its country: the
// zone names the country where a currency is used in several.
const ZONE_COUNTRY: Record<string, string> = {
  'Europe/Madrid': 'ES', 'Atlantic/Canary': 'ES', 'Africa/Ceuta': 'ES', 'Europe/Paris': 'FR', 'Europe/Berlin': 'DE',
  'Europe/Rome': 'IT', 'Europe/Lisbon': 'PT', 'Europe/Dublin': 'IE', 'Europe/Amsterdam': 'NL', 'Europe/Brussels': 'BE',
  'Europe/Vienna': 'AT', 'America/El_Salvador': 'SV', 'America/Guayaquil': 'EC', 'America/Panama': 'PA',
  'America/Puerto_Rico': 'PR',
};
const CURRENCY_COUNTRY: Record<string, string> = {
  MXN: 'MX', USD: 'US', CAD: 'CA', EUR: 'ES', GTQ: 'GT', COP: 'CO', PEN: 'PE', ARS: 'AR', CLP: 'CL',
  GBP: 'GB', JPY: 'JP', KWD: 'KW', BHD: 'BH', UYU: 'UY', BOB: 'BO', PYG: 'PY', CRC: 'CR', DOP: 'DO',
  HNL: 'HN', NIO: 'NI', VES: 'VE',
};
const COUNTRY_TAG: Record<string, string> = {
  US: 'en-US', CA: 'en-CA', GB: 'en-GB', IE: 'en-IE', FR: 'fr-FR', DE: 'de-DE', IT: 'it-IT', PT: 'pt-PT',
  NL: 'nl-NL', BE: 'nl-BE', AT: 'de-AT', JP: 'ja-JP', KW: 'ar-KW', BH: 'ar-BH',
};

/** The language tag whose writing of money is the country's: "es-MX", "es-ES", "en-US". */
export function moneyTag(currency: string, timezone: string, language: string): string {
  const code = currency.toUpperCase();
  const zoneCountry = ZONE_COUNTRY[timezone];
  // a zone names the country only when that country uses this currency
  const country =
    zoneCountry && (CURRENCY_COUNTRY[code] === zoneCountry || (code === 'EUR' && zoneCountry in { ES: 1, FR: 1, DE: 1, IT: 1, PT: 1, IE: 1, NL: 1, BE: 1, AT: 1 }) || (code === 'USD' && zoneCountry in { SV: 1, EC: 1, PA: 1, PR: 1 }))
      ? zoneCountry
      : CURRENCY_COUNTRY[code];
  if (!country) return language;
  const tag = COUNTRY_TAG[country] ?? `es-${country}`;
  try {
    return Intl.NumberFormat.supportedLocalesOf([tag]).length ? tag : language;
  } catch {
    return language;
  }
}

/** An amount of minor units as decimal text for Intl (exact, no floating point). */
function decimalString(minor: number | bigint, digits: number): string {
  return writeNumber(Number(minor), digits, '.', true);
}

/** Money formatted for `currency` as `tag` writes it, with grouping. */
export function formatMoney(minor: number, currency: string, digits: number, tag: string): string {
  const f = new Intl.NumberFormat(tag, {
    style: 'currency',
    currency,
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
    useGrouping: 'always' as unknown as boolean,
  });
  // Intl reads a decimal string exactly
  return f.format(decimalString(minor, digits) as unknown as number);
}

const moneyFormat = computed(() => {
  const f = formats.value;
  const tag = moneyTag(f.currency, f.timezone, locale.value);
  return new Intl.NumberFormat(tag, {
    style: 'currency',
    currency: f.currency,
    minimumFractionDigits: f.currencyDigits,
    maximumFractionDigits: f.currencyDigits,
    useGrouping: 'always' as unknown as boolean,
  });
});

/** Minor units of the location's currency, as the restaurant's country writes them: "$1,000.00", "1.000,00 €". */
export function money(minor: number): string {
  return moneyFormat.value.format(decimalString(minor, formats.value.currencyDigits) as unknown as number);
}

const languageMarks = computed(() => marksOf(locale.value));
const countryMarks = computed(() => {
  const f = formats.value;
  return marksOf(moneyTag(f.currency, f.timezone, locale.value));
});

/**
 * A typed amount of money in minor units, or null: "1000" is a thousand,
 * "12,50" and "12.50" twelve and a half, grouping as the language or the
 * restaurant's country writes it ("1.000,50", "1,000.50"); garbage and more
 * decimals than the currency has are refused. `digits` defaults to the
 * location's currency.
 */
export function toMinor(text: string, digits = formats.value.currencyDigits, o: { signed?: boolean; marks?: Marks[] } = {}): number | null {
  const ways = o.marks ?? [languageMarks.value, countryMarks.value];
  for (const m of ways) {
    const n = readNumber(text, digits, m, o.signed);
    if (n !== null) return n;
  }
  return null;
}

/** Minor units as a bare amount to type over, with the language's decimal mark: "1234,50". */
export function minorText(minor: number, digits = formats.value.currencyDigits): string {
  return writeNumber(minor, digits, languageMarks.value.decimal, true);
}

export const MAX_KEYPAD = 100_000_000;

/**
 * The register keypad's cents entry: digits go in from the right as on a till
 * ("1", "12", "1250" is 12,50 with two digits); "00" adds two, "del" takes the
 * last off; an entry beyond `max` is refused (the amount stays).
 */
export function keypadAmount(minor: number, key: string, max = MAX_KEYPAD): number {
  if (key === 'del') return Math.floor(minor / 10);
  if (!/^\d+$/.test(key)) return minor;
  const next = Number(String(minor) + key);
  return next > max ? minor : next;
}

// ---- Costs and quantities --------------------------------------------------

export type BaseUnit = 'g' | 'ml' | 'pc';
/** How many base units people price together: a kg, a litre, one piece. */
const PER: Record<BaseUnit, number> = { g: 1000, ml: 1000, pc: 1 };
// decimals of a major unit per kg (or l, or piece) that are still a whole millionth of a minor unit per base unit
const costDigits = (unit: BaseUnit, digits: number) => digits + 6 - Math.log10(PER[unit]);

/** Integer a·b/d rounded half away from zero, in BigInt. */
export function mulDiv(a: number | bigint, b: number | bigint, d: number | bigint): number {
  const n = BigInt(a) * BigInt(b);
  const D = BigInt(d);
  const q = n / D;
  const r = n % D;
  const twice = (r < 0n ? -r : r) * 2n;
  const away = twice >= (D < 0n ? -D : D) ? ((n < 0n) !== (D < 0n) ? -1n : 1n) : 0n;
  return Number(q + away);
}

/**
 * A typed cost per kg, litre or piece (major units, as many decimals as make a
 * whole millionth of a cent per base unit) as millionths of a minor unit per
 * base unit: "25" a kg of a 2-digit currency is 2 500 000 per g. Null when not
 * such a number.
 */
export function costFromText(text: string, unit: BaseUnit, digits = formats.value.currencyDigits): number | null {
  return toMinor(text, costDigits(unit, digits));
}

/**
 * Millionths of a minor unit per base unit as the cost per kg, litre or piece
 * to type over, exact (at least the currency's decimals, more where the cost
 * has them): 2 500 per ml of a 2-digit currency is "0,025" a litre.
 */
export function costText(microPerBase: number, unit: BaseUnit, digits = formats.value.currencyDigits): string {
  return writeNumber(microPerBase, costDigits(unit, digits), languageMarks.value.decimal, false, digits);
}

/** The cost per kg, litre or piece in minor units, rounded (to show with money()). */
export function costPerMinor(microPerBase: number, unit: BaseUnit): number {
  return mulDiv(microPerBase, PER[unit], 1_000_000);
}

/** What a quantity (thousandths of the base unit) costs at a cost per base unit, in minor units, rounded. */
export function costOf(quantityMilli: number, microPerBase: number): number {
  return mulDiv(quantityMilli, microPerBase, 1_000_000_000);
}

/** A typed quantity of base units (or of `per` base units: a kg is 1000 g) as thousandths of the base unit. */
export function quantityFromText(text: string, per = 1, o: { signed?: boolean } = {}): number | null {
  const extra = Math.round(Math.log10(per));
  if (10 ** extra !== per) return null;
  return toMinor(text, 3 + extra, { signed: o.signed });
}

// The names screens have used so far.
/** An integer of `digits` decimals as bare text in the language: "1234,50" when `fixed`, else "22,5". */
export function numberText(n: number, digits: number, fixed = false): string {
  return writeNumber(n, digits, languageMarks.value.decimal, fixed);
}
/** Minor units as a bare amount to type over. */
export const amountText = (minor: number) => minorText(minor);
/** A typed amount of money in minor units (nothing typed is 0), or null. */
export function parseAmount(text: string): number | null {
  return text.trim() === '' ? 0 : toMinor(text);
}
/** A typed number as an integer of `digits` decimals, read as the language writes it, or null. */
export function parseDecimal(text: string, digits: number, signed = false): number | null {
  return readNumber(text, digits, languageMarks.value, signed);
}

/** Thousandths of a base unit as text without trailing zeros: 1500 is "1,5". */
export function quantityText(milli: number): string {
  return writeNumber(milli, 3, languageMarks.value.decimal);
}
