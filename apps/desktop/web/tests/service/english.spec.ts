// The same screens for an English-speaking restaurant: every control keeps
// a name in that language, and the screenshots show them.
import { expect, openApp, screenshot, test } from '../harness';
import { euro, expectClear, seedDining } from './fixture';

test('the service screens in English', async ({ page, hub }) => {
  test.setTimeout(120_000);
  const d = await seedDining(hub, 'en');
  await hub.ok('POST', '/shifts', { openingFloatCents: 5000 }, { session: d.manager.session });
  await openApp(page, hub, { session: d.manager, hash: 'floor' });
  const shot = (name: string) => screenshot(page, 'service', `${name}-en`);

  await expect(page.getByRole('button', { name: /^1, free/ })).toBeVisible();
  await shot('floor');
  await page.getByRole('button', { name: /^1, / }).click();
  await page.getByRole('button', { name: '3 guests' }).click();
  await page.getByRole('button', { name: /^Hamburguesa, / }).click();
  // the first pick moves nothing below it: a tap meant for the note lands on the note
  const noteBox = page.getByRole('textbox', { name: 'Note for the kitchen' });
  const before = (await noteBox.boundingBox())!;
  await page.getByRole('button', { name: 'Muy hecha' }).click();
  expect((await noteBox.boundingBox())!.y).toBe(before.y);
  await page.getByRole('button', { name: 'No Queso' }).click();
  await shot('line');
  await page.getByRole('button', { name: 'Add to order' }).click();
  await page.getByRole('tab', { name: 'Drinks' }).click();
  await page.getByRole('button', { name: /^Agua, / }).click();
  await expect(page.getByLabel('Totals')).toContainText(euro(1350, 'en'));
  await shot('order');
  await page.getByRole('button', { name: 'Send to kitchen' }).click();
  await expect(page.getByText('Order #1 sent to the kitchen.')).toBeVisible();
  // the toast stays clear of what the next taps need, on the floor and on the payment
  const sent = page.getByRole('button', { name: /^Order #1 sent to the kitchen/ });
  await expectClear(sent, page.getByRole('button', { name: 'New takeout' }), page.getByRole('button', { name: /^1, taken/ }));

  await page.getByRole('button', { name: /^1, taken/ }).click();
  await page.getByRole('button', { name: 'Pay', exact: true }).click();
  await page.getByRole('radio', { name: 'Chosen lines' }).click();
  await page.getByRole('checkbox', { name: /Agua/ }).check();
  // the tips offered are of the chosen line, not of the whole bill, with their percent
  const tips = page.getByRole('group', { name: 'Tip', exact: true });
  await expect(tips.getByRole('button'))
    .toHaveText(['No tip', `5% ${euro(8, 'en')}`, `10% ${euro(15, 'en')}`, `15% ${euro(23, 'en')}`]);
  await expect(tips.getByRole('button', { name: `15% · ${euro(23, 'en')}` })).toBeVisible();
  // what the chosen line comes to, and the change of the cash typed, before the money is taken
  await expect(page.getByRole('status').filter({ hasText: 'The chosen lines:' })).toContainText(euro(150, 'en'));
  const takeLine = page.getByRole('button', { name: `Take ${euro(150, 'en')} Cash` });
  await expect(takeLine).toBeVisible();
  await page.getByRole('textbox', { name: 'Handed over' }).fill('5');
  await expect(page.getByRole('status').filter({ hasText: 'Change:' })).toContainText(euro(350, 'en'));
  // any tip can be typed; the total and the change follow it
  await tips.getByRole('textbox', { name: 'Other tip' }).fill('0.50');
  await expect(page.getByRole('button', { name: `Take ${euro(200, 'en')} Cash` })).toBeVisible();
  await expect(page.getByRole('status').filter({ hasText: 'Change:' })).toContainText(euro(300, 'en'));
  await tips.getByRole('button', { name: 'No tip' }).click();
  await expect(tips.getByRole('textbox', { name: 'Other tip' })).toHaveValue('');
  const cart = page.getByRole('complementary');
  // toasts of one screen go with it; one still shown must leave the payment clear
  if (await sent.isVisible()) await expectClear(sent, cart.getByRole('heading', { name: /^Table 1/ }), cart.getByText('3 guests'), cart.getByRole('button', { name: 'Guests' }),
    cart.getByRole('button', { name: /^1 × Agua/ }), cart.getByLabel('Totals'), cart.getByRole('button', { name: 'Pay', exact: true }),
    page.getByRole('heading', { name: /^Due/ }), takeLine);
  await shot('pay');
  // at the window's smallest size, split by amount: the marked share, the keypad and the tips in their places
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.getByRole('radio', { name: 'Split by amount' }).click();
  await expect(page.getByRole('button', { name: '2 ways' })).toHaveAttribute('aria-pressed', 'true');
  await expect(page.getByRole('textbox', { name: 'Amount' })).toHaveValue('6.75');
  await shot('pay-amount-1024');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByRole('radio', { name: 'Chosen lines' }).click();
  await takeLine.click();
  await expect(page.getByRole('status').filter({ hasText: `Took ${euro(150, 'en')} (Cash)` })).toContainText(`Change: ${euro(350, 'en')}`);
  await page.getByRole('button', { name: 'Back to the order' }).click();
  await page.getByRole('button', { name: 'More actions', exact: true }).click();
  await page.getByRole('button', { name: 'Void a line' }).click();
  await page.getByRole('radio', { name: /Hamburguesa/ }).click();
  await page.getByRole('radio', { name: 'Not made (back to stock)' }).click();
  await page.getByRole('button', { name: 'Wrong dish' }).click();
  await shot('void');
  await page.getByRole('button', { name: 'Void line' }).click();
  await expect(page.getByText('Line voided.')).toBeVisible();

  await page.getByRole('button', { name: 'Shift', exact: true }).click();
  await page.getByRole('button', { name: 'X report' }).click();
  await expect(page.getByLabel('X report').first()).toContainText('Voided lines');
  await shot('shift');
  // the count is typed and read back the English way: a point for the cents, commas for thousands
  await page.getByRole('button', { name: 'Close shift' }).click();
  // at the window's smallest size the count form scrolls under a top bar that stays
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.getByRole('button', { name: 'Close the shift' }).scrollIntoViewIfNeeded();
  await expect(page.getByRole('button', { name: 'Shift', exact: true })).toBeInViewport({ ratio: 1 });
  await shot('close-1024');
  await page.setViewportSize({ width: 1280, height: 800 });
  const counted = page.getByRole('textbox', { name: 'Counted cash' });
  for (const [typed, shown] of [['1,234.5', '1234.50'], ['1,000', '1000.00'], ['51,5', '51.50']]) {
    await counted.fill(typed);
    await counted.blur();
    await expect(counted).toHaveValue(shown);
  }
  // an ingredient count that is no number is marked and keeps the shift open, rather than being dropped
  await page.getByText('Quick count of ingredients (optional)').click();
  const cheese = page.getByRole('textbox', { name: 'Queso counted (g)' });
  await cheese.fill('1,2345');
  await expect(cheese).toHaveAttribute('aria-invalid', 'true');
  await page.getByRole('button', { name: 'Close the shift' }).click();
  await expect(page.getByRole('alert')).toHaveText('The marked counts are not numbers: correct them or clear them.');
  expect((await hub.ok('GET', '/shifts/current', undefined, { session: d.manager.session })).shift).toBeTruthy();
  await cheese.fill('4,500.5');
  await expect(cheese).not.toHaveAttribute('aria-invalid');
  await shot('close');
  await page.getByRole('button', { name: 'Requests', exact: true }).click();
  await shot('requests');
  await page.getByRole('button', { name: 'Orders', exact: true }).click();
  await expect(page.getByText('No paid orders yet.')).toBeVisible();
  await shot('orders');
  await d.printer.stop();
});
