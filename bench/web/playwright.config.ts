// Benchmarks of the web interface: Playwright scripts that time the screens
// against a real hub and print median and p99. Run from apps/desktop/web:
//   npx playwright test -c ../../../bench/web/playwright.config.ts
// (TAVLO_HUB_BIN=build/release/apps/hub/tavlo-hub for a release hub).
export default {
  testDir: '.',
  testMatch: '*.bench.mts',
  timeout: 600_000,
  workers: 1,
  reporter: [['list']],
  use: {
    viewport: { width: 1280, height: 800 },
    locale: 'es-MX',
    ignoreHTTPSErrors: true,
    launchOptions: {
      executablePath: process.env.TAVLO_CHROMIUM || '/usr/bin/chromium',
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights'],
    },
  },
};
