// A send pressed during a silent drop of the link, and the register locking
// itself before the link is back: the send is not forgotten. The table says
// it waits, and once the link is back and the waiter signs in again it goes,
// once.
import type { Page, Route, WebSocketRoute } from '@playwright/test';
import { expect, freshSession, openApp, screenshot, test, type Hub } from '../harness';
import { seedDining } from './fixture';

const tile = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^${name}, `) });

/** A link that can go silent: requests and the feed get no answer, as when packets are dropped. */
async function silentLink(page: Page, hub: Hub) {
  let silent = false;
  const held: Route[] = [];
  const feeds: WebSocketRoute[] = [];
  await page.route((u) => u.href.startsWith(hub.url), async (r) => {
    if (silent) held.push(r);
    else await r.continue();
  });
  await page.routeWebSocket(/\/ws$/, (ws) => {
    // while silent the feed opens to nothing: no welcome, no pong
    if (silent) return;
    feeds.push(ws);
    ws.connectToServer();
  });
  return {
    drop() {
      silent = true;
      // the open feed goes quiet too: its next ping has no answer
      for (const ws of feeds.splice(0)) ws.close({ code: 1006 }).catch(() => undefined);
    },
    back() {
      silent = false;
      for (const r of held.splice(0)) r.abort('connectionreset').catch(() => undefined);
    },
  };
}

test('a send held during a silent drop outlives the lock: said on the table, then sent once when the link is back and the waiter signs in', async ({ page, hub }) => {
  test.setTimeout(120_000);
  const d = await seedDining(hub);
  const as = { session: d.manager.session };
  await page.clock.install();
  const link = await silentLink(page, hub);
  await openApp(page, hub, { session: await freshSession(hub, d.manager), hash: 'floor' });
  await tile(page, '1').click();
  await page.getByRole('group', { name: '¿Cuántos comensales?' }).getByRole('button', { name: '2 comensales' }).click();
  await page.getByRole('tab', { name: 'Bebidas' }).click();
  await tile(page, 'Caña').click();
  await tile(page, 'Agua').click();
  await expect(page.getByLabel('Totales')).not.toContainText('Calculando');
  await page.waitForLoadState('networkidle');

  link.drop();
  await page.getByRole('button', { name: 'Enviar a cocina' }).click();
  await expect(page.getByText('Esperando al punto de venta principal…')).toBeVisible();
  // past the one wait, twice: nobody knows yet, and the screen says so
  await page.clock.fastForward('00:36');
  await page.clock.fastForward('00:36');
  await expect(page.getByText('aún no se sabe si se hizo', { exact: false })).toBeVisible();
  // back on the floor the table says its send waits
  await page.getByRole('button', { name: 'Volver a la sala' }).click();
  await expect(tile(page, '1')).toContainText('envío pendiente');
  await screenshot(page, 'service', 'floor-held-es');

  // nobody touches the register: it locks itself, still without a link
  await page.clock.fastForward('03:10');
  await expect(page.getByText('¿Quién eres?')).toBeVisible();
  expect(await hub.ok<any[]>('GET', '/orders?status=open', undefined, as)).toHaveLength(0);

  link.back();
  await page.clock.fastForward('00:40');
  await page.getByRole('button', { name: new RegExp(d.manager.name) }).click();
  for (const digit of d.manager.pin) await page.getByRole('button', { name: digit, exact: true }).click();

  const sent = async () => {
    const open = await hub.ok<any[]>('GET', '/orders?status=open', undefined, as);
    if (open.length !== 1) return open.length;
    const o = await hub.ok<any>('GET', `/orders/${open[0].id}`, undefined, as);
    return o.items.map((i: any) => `${i.name}${i.sentAt ? '' : ' (sin enviar)'}`).sort().join(', ');
  };
  await expect.poll(sent, { timeout: 20_000 }).toBe('Agua, Caña');
  await expect(tile(page, '1')).not.toContainText('envío pendiente');
  await expect(tile(page, '1')).not.toContainText('sin enviar');
  // once: the kitchen got one ticket
  await expect.poll(() => d.printer.text).toContain('Agua');
  expect(d.printer.text.split('Ca\xf1a').length - 1).toBe(1);
  await d.printer.stop();
});
