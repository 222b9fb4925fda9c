// How soon a window knows, printed in one run (figures, not timed tests):
// - a silent cut (a relay that drops everything and closes nothing) until the
//   words "Sin conexión en vivo" are in view, on the hub's window (goal: at most 20 s);
// - a category created through the API until the back office's Menú shows it,
//   while Menú is open (the copy held) and when the person comes back to Menú
//   from a screen that holds no menu (goal: at most 1 s each).
// Run from apps/desktop/web:
//   npx playwright test -c ../../../bench/web/playwright.config.ts live
// BENCH_RUNS (5 cuts, 10 changes) sets the sizes.
import { test, openApp, seedRestaurant, freshSession, ShellStub } from '../../apps/desktop/web/tests/harness.ts';
import { SilentLink } from '../../apps/desktop/web/tests/getting-in/cut.ts';
import { summary } from './stats.mts';

const RUNS = Number(process.env.BENCH_RUNS || 0);

test('a silent cut until the window says so', async ({ browser, hub }) => {
  test.setTimeout(600_000);
  const r = await seedRestaurant(hub);
  const runs = RUNS || 5;
  const took: number[] = [];
  for (let i = 0; i < runs; i++) {
    const link = await SilentLink.to(Number(new URL(hub.url).port));
    const context = await browser.newContext({ locale: 'es-MX', viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const stub = new ShellStub(hub, { get_hub_endpoint: () => ({ url: `http://127.0.0.1:${link.port}/api/v1`, token: hub.token }) });
    await openApp(page, hub, { shell: stub, session: await freshSession(hub, r.owner), hash: 'floor' });
    await page.locator('.live-dot[data-state="live"]').waitFor({ timeout: 20_000 });
    // a cut anywhere in the ping's cycle
    await page.waitForTimeout(Math.floor(Math.random() * 8000));
    const cutAt = link.cut();
    await page.getByText('Sin conexión en vivo. Reintentando…').waitFor({ timeout: 60_000 });
    took.push(Date.now() - cutAt);
    await context.close();
    await link.close();
  }
  summary('silent cut -> words in view (goal at most 20000 ms)', took);
});

test('a change made elsewhere until Menú shows it', async ({ page, hub }) => {
  test.setTimeout(600_000);
  const r = await seedRestaurant(hub);
  const as = { session: r.owner.session };
  const runs = RUNS || 10;
  await openApp(page, hub, { session: r.owner, hash: 'office/menu' });
  await page.getByRole('button', { name: 'Nueva categoría' }).waitFor();
  const held: number[] = [];
  const notHeld: number[] = [];
  for (let i = 0; i < runs; i++) {
    const a = `Abierta ${i + 1}`;
    await hub.ok('POST', '/categories', { name: a, color: '#204060' }, as);
    const t0 = Date.now();
    await page.getByText(a, { exact: true }).first().waitFor({ timeout: 5000 });
    held.push(Date.now() - t0);

    await page.evaluate(() => (location.hash = '#/office/activity'));
    await page.getByRole('heading', { level: 1 }).first().waitFor();
    const b = `Vuelta ${i + 1}`;
    await hub.ok('POST', '/categories', { name: b, color: '#204060' }, as);
    await page.waitForTimeout(300);
    const t1 = Date.now();
    await page.evaluate(() => (location.hash = '#/office/menu'));
    await page.getByText(b, { exact: true }).first().waitFor({ timeout: 5000 });
    notHeld.push(Date.now() - t1);
  }
  summary('change elsewhere -> Menú open (copy held) (goal at most 1000 ms)', held);
  summary('change elsewhere -> back to Menú (no screen held the copy) (goal at most 1000 ms)', notHeld);
});
