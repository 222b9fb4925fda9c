import { defineConfig } from '@playwright/test';

// Each family's specs live in tests/<family>/ and start their own hubs
// (tests/harness.ts). The browser is the system's Chromium, never a download.
export default defineConfig({
  testDir: 'tests',
  timeout: 60_000,
  expect: { timeout: 10_000 },
  workers: Number(process.env.TAVLO_TEST_WORKERS || 1),
  fullyParallel: true,
  reporter: [['list']],
  use: {
    viewport: { width: 1280, height: 800 },
    actionTimeout: 10_000,
    locale: 'es-MX',
    timezoneId: 'America/Mexico_City',
    ignoreHTTPSErrors: true,
    launchOptions: {
      executablePath: process.env.TAVLO_CHROMIUM || '/usr/bin/chromium',
      args: [
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        // The shell lets its pages reach 127.0.0.1; Chromium would ask the user first.
        '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
      ],
    },
  },
});
