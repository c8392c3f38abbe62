// The Playwright side of the remote-view benchmark: attaches to an already running Chromium
// over its DevTools port, as a user of Playwright would, and takes one screenshot of the page
// per line read from standard input. Each answer line is the call's time in milliseconds.
//
//   node view_playwright.mjs <playwright-core dir> <devtools port> <page url>
//   stdin:  "<quality>" per screenshot      stdout: "ready", then "<ms>" per screenshot
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [playwrightDir, port, pageUrl] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(join(playwrightDir, 'index.mjs')).href);

const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
const page = browser
  .contexts()
  .flatMap((c) => c.pages())
  .find((p) => p.url() === pageUrl);
if (!page) {
  console.error(`no page at ${pageUrl}`);
  process.exit(1);
}
await page.setViewportSize({ width: 1440, height: 900 });
const clip = { x: 0, y: 0, width: 1440, height: 900 };
console.log('ready');

for await (const line of createInterface({ input: process.stdin })) {
  const quality = Number(line);
  const started = performance.now();
  await page.screenshot({ type: 'jpeg', quality, clip, animations: 'allow', caret: 'initial' });
  console.log((performance.now() - started).toFixed(3));
}
// Leaves the browser running: it belongs to the benchmark that started it.
process.exit(0);
