// The cart's rules that decide what the hub receives: which choices a line
// still needs, how picks toggle, and which saved lines an update names.
import { expect, test } from '@playwright/test';
import { addEntry, draftOf, entryFor, missingPicks, orderInput, quickAdd, togglePick } from '../../src/service/cart';
import type { ChoiceGroup, Order, Product } from '../../src/service/types';

const opt = (id: string, extra: Partial<ChoiceGroup['options'][number]> = {}) =>
  ({ id, name: id, priceDeltaCents: 0, isDefault: false, available: true, extraAllowed: false, extraPriceCents: 0, ...extra });
const group = (min: number, max: number | null, ids: string[], defaults: string[] = []): ChoiceGroup =>
  ({ id: `g${min}${max}`, name: 'g', minSelect: min, maxSelect: max, freeCount: 0, options: ids.map((i) => opt(i, { isDefault: defaults.includes(i) })) });
const product = (groups: ChoiceGroup[], sizes = 1) => ({
  id: 'p', categoryId: 'c', name: 'P', priceCents: 100, available: true, sort: 0, ingredientOptions: [],
  sizes: Array.from({ length: sizes }, (_, i) => ({ id: `s${i}`, name: `S${i}`, priceCents: 100 })), choiceGroups: groups,
}) as unknown as Product;

test('choices: what a line still needs and how a tap changes the picks', () => {
  const one = group(1, 1, ['a', 'b']);
  const upTo2 = group(0, 2, ['x', 'y', 'z']);
  const cases: [string, ChoiceGroup, string[], string, string[], number][] = [
    // name, group, picks before, tapped, picks after, still missing after
    ['a single choice is made', one, [], 'a', ['a'], 0],
    ['a single choice swaps', one, ['a'], 'b', ['b'], 0],
    ['a single choice is taken back', one, ['a'], 'a', [], 1],
    ['an optional group fills up', upTo2, ['x'], 'y', ['x', 'y'], 0],
    ['a full group takes no more', upTo2, ['x', 'y'], 'z', ['x', 'y'], 0],
  ];
  for (const [name, g, before, tap, after, missing] of cases) {
    const picks = togglePick(g, before.map((lineId) => ({ lineId })), tap);
    expect(picks.map((p) => p.lineId), name).toEqual(after);
    expect(missingPicks(g, picks), name).toBe(missing);
  }
});

test('one tap adds a dish only when nothing must be chosen', () => {
  expect(quickAdd(product([]))).toBe(true);
  expect(quickAdd(product([group(1, 1, ['a', 'b'], ['a'])]))).toBe(true); // its default answers it
  expect(quickAdd(product([group(1, 1, ['a', 'b'])]))).toBe(false);
  expect(quickAdd(product([], 2))).toBe(false); // a size to pick
  expect(entryFor(product([group(1, 1, ['a', 'b'], ['a'])])).options).toEqual([{ lineId: 'a' }]);
});

test('an update names the saved lines and keeps the new ones new', () => {
  const order = {
    id: 'o', type: 'dine_in', tableId: 't', covers: 2, customer: {}, notes: null,
    items: [
      { id: 'sent', productId: 'p', quantity: 1, sentAt: 1, paid: false, options: [{ lineId: 'a' }], changes: [] },
      { id: 'void', productId: 'p', quantity: 1, sentAt: 1, voidedAt: 2, paid: false, options: [], changes: [] },
      { id: 'open', productId: 'q', quantity: 2, sentAt: null, paid: false, options: [], changes: [] },
    ],
  } as unknown as Order;
  const d = draftOf(order);
  expect(d.entries.map((e) => [e.itemId, e.fixed])).toEqual([['sent', true], ['open', false]]);
  // another of an unsent line joins it; another of a sent one is a new line
  const more = addEntry(addEntry(d.entries, { ...d.entries[1], key: 'k1', itemId: undefined, quantity: 1 }),
    { ...d.entries[0], key: 'k2', itemId: undefined, fixed: false });
  const input = orderInput({ ...d, entries: more });
  expect(input.lines.map((l) => [l.itemId ?? null, l.productId, l.quantity])).toEqual([
    ['sent', 'p', 1], ['open', 'q', 3], [null, 'p', 1],
  ]);
  expect(input.tableId).toBe('t');
  expect(orderInput({ ...d, type: 'takeout' }).tableId).toBeUndefined();
});
