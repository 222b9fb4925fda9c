import { test, expect, openApp, seedRestaurant, pairDevice, freshSession, ShellStub, screenshot, type Hub, type Restaurant } from '../harness';
import { Station } from '../service/station';
import { SilentLink } from './cut';
import type { Page } from '@playwright/test';

// A link that goes silent closes nothing: only an unanswered ping tells. Each
// window says it within 20 s, in the top bar and in the banner alike, and is
// live again once the link works.

async function saysDown(page: Page, cutAt: number) {
  await expect(page.getByText('Sin conexión en vivo. Reintentando…')).toBeVisible({ timeout: 20_000 });
  expect(Date.now() - cutAt).toBeLessThan(20_000);
  await expect(page.getByRole('alert').filter({ hasText: 'Reintentando' }).first()).toBeVisible();
  await expect(page.getByText('Conectado', { exact: true })).toHaveCount(0);
}

const ways: { name: string; open: (page: Page, hub: Hub, r: Restaurant, link: SilentLink) => Promise<() => Promise<void>> }[] = [
  {
    name: "the hub's window",
    open: async (page, hub, r, link) => {
      const stub = new ShellStub(hub, { get_hub_endpoint: () => ({ url: `http://127.0.0.1:${link.port}/api/v1`, token: hub.token }) });
      await openApp(page, hub, { shell: stub, session: await freshSession(hub, r.owner), hash: 'floor' });
      return async () => undefined;
    },
  },
  {
    name: "a register through its station's bridge",
    open: async (page, hub, r, link) => {
      const station = await Station.pair(hub, r, 'Barra', `127.0.0.1:${link.port}`);
      await openApp(page, null, { shell: station.shell(), session: await station.signIn(r.owner), hash: 'floor' });
      return () => station.remove();
    },
  },
  {
    name: 'a mobile order taker',
    open: async (page, hub, r, link) => {
      const phone = await pairDevice(hub, r, 'mobile', 'Móvil 1');
      const stub = new ShellStub(hub, {
        get_device: () => ({ role: 'terminal', hubId: 'h', hubName: 'La Esquina', address: `127.0.0.1:${link.port}`, currentAddress: null, fingerprint: 'f', deviceId: phone.id, deviceName: phone.name }),
        get_hub_endpoint: () => ({ url: `https://127.0.0.1:${link.port}/api/v1`, token: phone.token }),
      });
      await openApp(page, hub, { shell: stub, session: await freshSession(hub, r.owner), hash: 'floor' });
      return async () => undefined;
    },
  },
];

for (const way of ways) {
  test(`a silent cut is said within 20 s on ${way.name}, and the live state comes back`, async ({ page, makeHub }) => {
    test.setTimeout(120_000);
    const hub = await makeHub({ lan: true });
    const r = await seedRestaurant(hub);
    const link = await SilentLink.to(way.name === "the hub's window" ? Number(new URL(hub.url).port) : hub.lanPort);
    const done = await way.open(page, hub, r, link);
    try {
      await expect(page.getByRole('button', { name: 'Sala', exact: true })).toBeVisible();
      await expect(page.locator('.live-dot[data-state="live"]')).toBeVisible({ timeout: 15_000 });
      await saysDown(page, link.cut());
      if (way.name === "the hub's window") await screenshot(page, 'getting-in', 'silent-cut-es');
      link.mend();
      await expect(page.locator('.live-dot[data-state="live"]')).toBeVisible({ timeout: 40_000 });
      await expect(page.getByRole('alert').filter({ hasText: 'Reintentando' })).toHaveCount(0);
    } finally {
      await done();
      await link.close();
    }
  });
}
