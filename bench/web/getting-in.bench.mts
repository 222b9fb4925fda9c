// From the endpoint answering to the lock screen shown, and from the last PIN
// digit to the first screen after sign-in.
import { test, openApp, seedRestaurant, ShellStub } from '../../apps/desktop/web/tests/harness.ts';
import { summary, watchScript } from './stats.mts';

const RUNS = Number(process.env.BENCH_RUNS || 30);

test('getting in', async ({ browser, hub }) => {
  const r = await seedRestaurant(hub);
  const toLock: number[] = [];
  const toSignedIn: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.addInitScript(watchScript);
    await page.addInitScript(() => {
      const w = window as any;
      w.__watch('lock', 'main[aria-label="¿Quién eres?"] [role="listitem"]');
      w.__watch('signed', 'header.topbar');
    });
    const stub = new ShellStub(hub);
    // The endpoint's answer is timed where the page receives it.
    await page.addInitScript(() => {
      const w = window as any;
      const wrap = () => {
        const inner = w.tavlo.invoke;
        w.tavlo.invoke = (name: string, args: unknown) =>
          inner(name, args).then((v: unknown) => {
            if (name === 'get_hub_endpoint' && w.__marks.endpoint === undefined) w.__marks.endpoint = performance.now();
            return v;
          });
      };
      if (w.tavlo) wrap();
      else Object.defineProperty(w, 'tavlo', { configurable: true, set(v) { Object.defineProperty(w, 'tavlo', { value: v, writable: true }); wrap(); } });
    });
    await openApp(page, hub, { shell: stub });
    await page.waitForFunction(() => (window as any).__marks.lock !== undefined);
    await page.getByRole('button', { name: /Ana Torres/ }).click();
    for (const d of r.owner.pin) await page.getByRole('button', { name: d, exact: true }).click();
    await page.waitForFunction(() => (window as any).__marks.signed !== undefined);
    const m = await page.evaluate(() => (window as any).__marks);
    toLock.push(m.lock - m.endpoint);
    toSignedIn.push(m.signed - m.click);
    await ctx.close();
  }
  summary('endpoint answered -> lock screen shown', toLock);
  summary('last PIN digit -> first screen after sign-in', toSignedIn);
});
