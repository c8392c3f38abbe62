// The peer of the page-load benchmark through an authenticating proxy: Playwright's persistent
// headless context with the same proxy and credentials (Playwright answers the proxy's
// challenge over DevTools, as the application does). One page load per line read from standard
// input; each answer line is the load's time in milliseconds and the address then shown.
//
//   node proxy_load_playwright.mjs <playwright-core dir> <chromium> <profile dir> <proxy> <user> <password>
//   stdin:  "<url>"     stdout: "ready", then "<ms> <address>"
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [playwrightDir, executablePath, profile, server, username, password] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(join(playwrightDir, 'index.mjs')).href);

const context = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  proxy: { server, username, password },
  args: ['--disable-background-networking', '--no-first-run', '--disable-gpu'],
});
const page = context.pages()[0] ?? (await context.newPage());
console.log('ready');
for await (const url of createInterface({ input: process.stdin })) {
  const started = performance.now();
  await page.goto(url, { waitUntil: 'load' });
  console.log(`${(performance.now() - started).toFixed(1)} ${page.url()}`);
}
await context.close();
process.exit(0);
