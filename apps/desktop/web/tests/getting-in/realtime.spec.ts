import { test, expect, openApp, seedRestaurant, addStaff, ShellStub } from '../harness';

test('the feed reconnects after the hub restarts, catches up from its last event, and reloads on resync', async ({ page, hub, makeHub }) => {
  const r = await seedRestaurant(hub);
  let current = hub;
  const stub = new ShellStub(hub, { get_hub_endpoint: () => ({ url: current.url, token: current.token }) });
  const hellos: any[] = [];
  let welcomeSeq = -1;
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      const m = JSON.parse(String(f.payload));
      if (m.type === 'hello') hellos.push(m);
    });
    ws.on('framereceived', (f) => {
      const m = JSON.parse(String(f.payload));
      if (m.type === 'welcome' && welcomeSeq < 0) welcomeSeq = m.seq;
    });
  });
  await openApp(page, hub, { shell: stub });
  await expect(page.getByRole('listitem')).toHaveCount(1);
  await expect.poll(() => welcomeSeq).toBeGreaterThan(0);
  expect(hellos[0]).toMatchObject({ type: 'hello', token: hub.token, since: null });

  // The hub restarts with a new port and token; someone is added meanwhile.
  await hub.restart();
  const carla = await addStaff(hub, r, { name: 'Carla Díaz', role: 'waiter', pin: '2468' });
  await expect(page.getByRole('button', { name: /Carla Díaz/ })).toBeVisible({ timeout: 15_000 });
  // The list may come back over HTTP before the feed's next try: wait for the feed itself.
  await expect.poll(() => hellos[hellos.length - 1]?.token, { timeout: 15_000 }).toBe(hub.token);
  const again = hellos[hellos.length - 1];
  // Nothing had been handled before the restart: it asks from its first welcome.
  expect(again.since).toBe(welcomeSeq);
  expect(carla.id).toBeTruthy();

  // A hub whose log is behind the client's position (another database): resync, and the screen reloads.
  for (const name of ['Dora', 'Eva', 'Fito']) await addStaff(hub, r, { name, role: 'waiter', pin: '1357' });
  await expect(page.getByRole('button', { name: /Fito/ })).toBeVisible();
  const other = await makeHub();
  await seedRestaurant(other, { ownerName: 'Olga Paz', ownerPin: '9876' });
  await hub.stop();
  current = other;
  await expect(page.getByRole('button', { name: /Olga Paz/ })).toBeVisible({ timeout: 20_000 });
  await expect(page.getByRole('button', { name: /Fito/ })).toHaveCount(0);
});
