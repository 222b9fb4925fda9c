// The words about the link follow the link: a request that fails after the
// hub has been heard since it went (a register's proxy telling, late, of an
// answer lost in an outage that is over) brings back no "can't connect", while
// a failure with no word from the hub since still says so. The page's clock
// is held, so no ping or probe is heard in between unless the test makes it.
import type { Page, Route } from '@playwright/test';
import { addStaff, expect, openApp, seedRestaurant, test } from '../harness';

const WORDS = ['El punto de venta no responde', 'No se puede conectar', 'Sin conexión en vivo'];

/** Every one of the link's words that has shown on the page since it was asked. */
async function watchWords(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate((words) => {
    const w = window as any;
    w.__linkWords = new Set<string>();
    const look = () => { for (const s of words) if (document.body.innerText.includes(s)) w.__linkWords.add(s); };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, WORDS);
  return () => page.evaluate(() => { const w = window as any; const seen = [...w.__linkWords] as string[]; w.__linkWords.clear(); return seen; });
}

test('a read failed after the hub has been heard says nothing of the link and is read again; one with no word since is said', async ({ page, hub }) => {
  const r = await seedRestaurant(hub);
  let frames = 0;
  page.on('websocket', (ws) => ws.on('framereceived', () => frames++));
  await page.clock.install();
  await openApp(page, hub);
  await expect(page.getByRole('button', { name: /Ana Torres/ })).toBeVisible();
  await expect.poll(() => frames).toBeGreaterThan(0);
  const seen = await watchWords(page);
  await page.clock.pauseAt(Date.now() + 1000);
  // the lock screen's list of people, read again on each change of staff, goes through a register's proxy that
  // tells of a lost answer (502) when the test says so
  const held: Route[] = [];
  await page.route(/\/api\/v1\/staff\/directory/, (route) => { held.push(route); });
  const lost = (route: Route) => route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: { code: 'hub_unreachable', message: 'no answer' } }) });
  const change = async (name: string) => {
    const before = frames;
    await addStaff(hub, r, { name, role: 'waiter', pin: '2468' });
    await expect.poll(() => frames).toBeGreaterThan(before);
  };

  await test.step('nothing heard from the hub since the read went: the link is said to be lost', async () => {
    await change('Carla');
    await expect.poll(async () => { await page.clock.runFor(50); return held.length; }).toBe(1);
    await lost(held[0]);
    await expect.poll(seen).toContain('El punto de venta no responde');
  });

  await test.step('the hub is back (its banner asked it) and reads again', async () => {
    await page.clock.runFor(2100);
    // the time the read again waits for, once the probe's answer is in
    await expect.poll(async () => { await page.clock.runFor(50); return held.length; }).toBe(2);
    await expect(page.getByText('El punto de venta no responde')).toHaveCount(0);
    await seen();
  });

  await test.step('heard since the read went: its late failure is read again at once, and no word of a lost link shows', async () => {
    await change('Dora');
    await lost(held[1]);
    await expect.poll(() => held.length).toBe(3);
    await held[2].continue();
    await expect(page.getByRole('button', { name: /Carla/ })).toBeVisible();
    await page.clock.runFor(500);
    expect(await seen()).toEqual([]);
  });
});
