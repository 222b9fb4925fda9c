// The frame's money arithmetic: what people type, as minor units, costs and
// quantities, worked out on integers; money written as the restaurant's country does.
import { test, expect } from '@playwright/test';

// the frame reads the system's language when it loads
(globalThis as { navigator?: unknown }).navigator ??= { languages: ['es-MX'], language: 'es-MX' };

const load = async () => {
  const money = await import('../../src/app/money');
  const i18n = await import('../../src/app/i18n');
  const use = (lang: 'es' | 'en', currency: string, currencyDigits: number, timezone = 'America/Mexico_City') => {
    i18n.locale.value = lang;
    i18n.formats.value = { currency, currencyDigits, timezone };
  };
  return { ...money, use };
};

test('typed amounts become minor units, exactly, in 0, 2 and 3 digit currencies', async () => {
  const m = await load();
  const cases: [lang: 'es' | 'en', currency: string, digits: number, zone: string, typed: string, minor: number | null][] = [
    ['es', 'MXN', 2, 'America/Mexico_City', '1000', 100000],
    ['es', 'MXN', 2, 'America/Mexico_City', '12,50', 1250],
    ['es', 'MXN', 2, 'America/Mexico_City', '12.50', 1250],
    ['es', 'MXN', 2, 'America/Mexico_City', '1.000', 100000],
    ['es', 'MXN', 2, 'America/Mexico_City', '1.234,5', 123450],
    ['es', 'MXN', 2, 'America/Mexico_City', '1,000.50', 100050], // as Mexico writes it
    ['es', 'MXN', 2, 'America/Mexico_City', '0,5', 50],
    ['es', 'MXN', 2, 'America/Mexico_City', ' 7 ', 700],
    ['es', 'MXN', 2, 'America/Mexico_City', '12,5055', null], // more decimals than the peso has
    ['es', 'MXN', 2, 'America/Mexico_City', '0,505', null],
    ['es', 'MXN', 2, 'America/Mexico_City', '12,505', 1250500], // Mexico groups with a comma
    ['es', 'MXN', 2, 'America/Mexico_City', '12,5,0', null],
    ['es', 'MXN', 2, 'America/Mexico_City', '12a', null],
    ['es', 'MXN', 2, 'America/Mexico_City', '-5', null],
    ['es', 'MXN', 2, 'America/Mexico_City', '1e3', null],
    ['es', 'MXN', 2, 'America/Mexico_City', '', null],
    ['es', 'EUR', 2, 'Europe/Madrid', '1.000,00', 100000],
    ['es', 'EUR', 2, 'Europe/Madrid', '19,99', 1999],
    ['en', 'USD', 2, 'America/New_York', '1,000', 100000],
    ['en', 'USD', 2, 'America/New_York', '1,234.56', 123456],
    ['en', 'USD', 2, 'America/New_York', '12,50', 1250],
    ['en', 'USD', 2, 'America/New_York', '0.001', null],
    ['es', 'CLP', 0, 'America/Santiago', '1.500', 1500],
    ['es', 'CLP', 0, 'America/Santiago', '1500', 1500],
    ['es', 'CLP', 0, 'America/Santiago', '1500,5', null], // the peso of Chile has no cents
    ['en', 'KWD', 3, 'Asia/Kuwait', '1.250', 1250],
    ['en', 'KWD', 3, 'Asia/Kuwait', '12.5', 12500],
    ['en', 'KWD', 3, 'Asia/Kuwait', '0.0005', null],
    ['es', 'MXN', 2, 'America/Mexico_City', '90071992547409,92', null], // beyond exact integers
  ];
  for (const [lang, currency, digits, zone, typed, minor] of cases) {
    m.use(lang, currency, digits, zone);
    expect(m.toMinor(typed), `${lang} ${currency} "${typed}"`).toBe(minor);
  }
});

test('money is written as the restaurant country writes its currency, with grouping', async () => {
  const m = await load();
  const cases: [lang: 'es' | 'en', currency: string, digits: number, zone: string, minor: number, text: string][] = [
    ['es', 'MXN', 2, 'America/Mexico_City', 100000, '$1,000.00'],
    ['en', 'MXN', 2, 'America/Mexico_City', 123456, 'MX$1,234.56'],
    ['en', 'EUR', 2, 'Europe/Madrid', 123456, '€1,234.56'],
    // five digits: Spanish groups four only in some versions of the locale data
    ['es', 'EUR', 2, 'Europe/Madrid', 1000000, '10.000,00 €'],
    ['es', 'EUR', 2, 'Europe/Madrid', 150, '1,50 €'],
    ['en', 'USD', 2, 'America/New_York', -2550, '-$25.50'],
    ['es', 'CLP', 0, 'America/Santiago', 15000, '$15.000'],
    ['en', 'KWD', 3, 'Asia/Kuwait', 1250, 'KWD 1.250'],
  ];
  for (const [lang, currency, digits, zone, minor, text] of cases) {
    m.use(lang, currency, digits, zone);
    const shown = m.money(minor).replace(/[\u00a0\u202f]/g, ' ');
    expect(shown, `${lang} ${currency} ${minor}`).toBe(text);
  }
  // beyond floating point's exact cents, still exact
  // (where the runtime's Intl formats decimal strings exactly, as the browsers do; older Node rounds them)
  m.use('en', 'USD', 2, 'America/New_York');
  if (new Intl.NumberFormat('en').format('9007199254740993' as any) === '9,007,199,254,740,993')
    expect(m.money(9007199254740991)).toBe('$90,071,992,547,409.91');
});

test('the keypad enters cents from the right', async () => {
  const m = await load();
  let v = 0;
  for (const k of ['1', '2', '5', '0']) v = m.keypadAmount(v, k);
  expect(v).toBe(1250);
  expect(m.keypadAmount(v, '00')).toBe(125000);
  expect(m.keypadAmount(v, 'del')).toBe(125);
  expect(m.keypadAmount(99_999_999, '9')).toBe(99_999_999); // past the limit: it stays
});

test('costs per kg, litre or piece are millionths of a cent per base unit, both ways, exactly', async () => {
  const m = await load();
  m.use('es', 'EUR', 2, 'Europe/Madrid');
  const cases: [typed: string, unit: 'g' | 'ml' | 'pc', micro: number | null, back: string][] = [
    ['25', 'g', 2_500_000, '25,00'], // 25 € a kg is 0,025 € = 2,5 cents a gram
    ['0,025', 'ml', 2_500, '0,025'], // milk: 2 500 per ml shows as itself, not "0,03"
    ['0,03', 'ml', 3_000, '0,03'],
    ['1,23456', 'g', 123_456, '1,23456'],
    ['1,234567', 'g', null, ''], // finer than a millionth of a cent a gram
    ['0,35', 'pc', 35_000_000, '0,35'],
    ['0,00000001', 'pc', 1, '0,00000001'],
    ['abc', 'g', null, ''],
  ];
  for (const [typed, unit, micro, back] of cases) {
    expect(m.costFromText(typed, unit), `"${typed}" per ${unit}`).toBe(micro);
    if (micro !== null) expect(m.costText(micro, unit)).toBe(back);
  }
  expect(m.costPerMinor(2_500, 'ml')).toBe(3); // 2,5 cents a litre, rounded to show
  expect(m.costOf(250_000, 2_500_000)).toBe(625); // 250 g at 2,5 cents a gram
  expect(m.costOf(1, 1)).toBe(0);
  // three-digit and zero-digit currencies
  m.use('en', 'KWD', 3, 'Asia/Kuwait');
  expect(m.costFromText('1.5', 'g')).toBe(1_500_000); // 1 500 fils a kg
  m.use('es', 'CLP', 0, 'America/Santiago');
  expect(m.costFromText('1.500', 'g')).toBe(1_500_000);
  expect(m.costText(1_500_000, 'g')).toBe('1500');
});

test('quantities are thousandths of the base unit', async () => {
  const m = await load();
  m.use('es', 'MXN', 2);
  expect(m.quantityFromText('1,5')).toBe(1500);
  expect(m.quantityFromText('1,5', 1000)).toBe(1_500_000); // 1,5 kg in thousandths of a gram
  expect(m.quantityFromText('0,0005')).toBeNull();
  expect(m.quantityFromText('-2', 1, { signed: true })).toBe(-2000);
  expect(m.quantityText(1500)).toBe('1,5');
  expect(m.quantityText(3000000)).toBe('3000');
});
