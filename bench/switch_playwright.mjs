// The peer of the switch benchmark: the way automation users move one browser profile between
// headless and headed today — close the persistent context and launch it again in the other
// form on the same profile, then open the same page. One leg per line read from standard input;
// each answer line is the leg's time in milliseconds and the address the page then shows.
//
//   node switch_playwright.mjs <playwright-core dir> <chromium> <profile dir>
//   stdin:  "headed <url>" | "headless <url>"     stdout: "ready", then "<ms> <address>"
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [playwrightDir, executablePath, profile] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(join(playwrightDir, 'index.mjs')).href);

let context = null;
console.log('ready');
for await (const line of createInterface({ input: process.stdin })) {
  const [mode, url] = line.split(' ');
  const started = performance.now();
  if (context) await context.close();
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: mode === 'headless',
    args: ['--disable-background-networking', '--no-first-run', '--disable-gpu'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  // Committed, as the application's switch is done once its page has committed the address.
  await page.goto(url, { waitUntil: 'commit' });
  console.log(`${(performance.now() - started).toFixed(1)} ${page.url()}`);
}
if (context) await context.close();
process.exit(0);
