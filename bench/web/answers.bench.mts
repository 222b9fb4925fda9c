// Through a paired register (the desktop application in the station role, its
// proxy between the page and the hub), printed in one run:
// - an answer lost between the register and the hub (a relay lets the send
//   reach the hub, then cuts the connection before its answer passes) until
//   the screen says what became of it, "Pedido #N enviado a cocina."
//   (goal: at most 2 s from the loss);
// - a line saved on the hub's own window until the register's screen draws it
//   (goal: at most 1 s).
// Run from apps/desktop/web after building tavlo-hub and tavlo (TAVLO_BIN and
// TAVLO_HUB_BIN for a release build; BENCH_RUNS: 10 losses, 20 changes):
//   npx playwright test -c ../../../bench/web/playwright.config.ts answers
import { expect, test, openApp } from '../../apps/desktop/web/tests/harness.ts';
import { seedDining } from '../../apps/desktop/web/tests/service/fixture.ts';
import { AnswerRelay } from '../../apps/desktop/web/tests/service/relay.ts';
import { Station } from '../../apps/desktop/web/tests/service/station.ts';
import { summary } from './stats.mts';
import { watchLines } from './page_marks.mts';

const RUNS = Number(process.env.BENCH_RUNS || 0);

test('through a paired register: a lost answer until its words, a change until the other screen shows it', async ({ page, browser, makeHub }) => {
  test.setTimeout(1_200_000);
  const hub = await makeHub({ lan: true });
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await hub.ok('POST', '/shifts', { openingFloatCents: 0 }, as);
  const relay = await AnswerRelay.to(hub.lanPort);
  const station = await Station.pair(hub, d.r, 'Barra', `127.0.0.1:${relay.port}`);
  try {
    await page.addInitScript(watchLines);
    await openApp(page, null, { shell: station.shell(), session: await station.signIn(d.manager), hash: 'floor' });

    // ---- a lost answer until the screen says what became of it
    const lost: number[] = [];
    for (let i = 0; i < (RUNS || 10); i++) {
      const o = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables['1'], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }] }, as);
      await page.getByRole('button', { name: new RegExp(`^1, ocupada.*#${o.number}`) }).click();
      await expect(page.getByRole('list', { name: 'Líneas' })).toContainText('Caña');
      await page.waitForLoadState('networkidle');
      const caught = relay.catchNext();
      await page.getByRole('button', { name: 'Enviar a cocina' }).click();
      const c = await caught;
      await expect.poll(async () => (await hub.ok<any>('GET', `/orders/${o.id}`, undefined, as)).items[0].sentAt ?? null, { intervals: [20] }).not.toBeNull();
      const at = Date.now();
      c.cut();
      await page.getByText(`Pedido #${o.number} enviado a cocina.`).waitFor();
      lost.push(Date.now() - at);
      await hub.ok('POST', `/orders/${o.id}/payments`, { method: 'card' }, as);
      await page.getByRole('button', { name: /^1, libre/ }).waitFor();
    }

    // ---- a line saved on the hub's window until the register draws it
    const order = await hub.ok<any>('POST', '/orders', { type: 'dine_in', tableId: d.tables['2'], covers: 2, lines: [{ productId: d.products.beer, quantity: 1 }] }, as);
    const hubWindow = await (await browser.newContext({ locale: 'es-MX' })).newPage();
    await openApp(hubWindow, hub, { session: d.manager, hash: 'floor' });
    for (const p of [page, hubWindow]) {
      await p.getByRole('button', { name: new RegExp(`^2, ocupada.*#${order.number}`) }).click();
      await expect(p.getByRole('list', { name: 'Líneas' })).toContainText('Caña');
    }
    await hubWindow.getByRole('tab', { name: 'Bebidas' }).click();
    const shown: number[] = [];
    for (let i = 1; i <= (RUNS || 20); i++) {
      await hubWindow.getByRole('button', { name: /^Agua, / }).click();
      const at = Date.now();
      await hubWindow.getByRole('button', { name: 'Guardar', exact: true }).click();
      await hubWindow.getByText(`Pedido #${order.number} guardado.`).waitFor();
      const want = 1 + i;
      await expect.poll(() => page.evaluate((n: number) => (window as any).__seen[n], want), { timeout: 10_000, intervals: [20] }).toBeDefined();
      shown.push((await page.evaluate((n: number) => (window as any).__seen[n], want)) - at);
    }

    summary('answer lost between register and hub -> its true state in words (goal at most 2000 ms)', lost);
    summary('line saved on the hub window (click) -> drawn on the register (goal at most 1000 ms)', shown);
  } finally {
    await station.remove();
    await relay.close();
    await d.printer.stop();
  }
});
