// The peer of the scale benchmark: N persistent headless contexts, each its own profile, all on
// the same page, as automation users keep many shop accounts open today. Nothing throttles
// them while nobody looks. On "poll", every page is captured once every 4 s (one kept DevTools
// session per page, the capture the wall's picture is measured against) for the given seconds.
//
//   node scale_playwright.mjs <playwright-core dir> <chromium> <profiles dir> <count> <url>
//                             <width> <height>
//   stdin:  "poll <seconds> <scale> <quality>" | "close"
//   stdout: "ready" once every page has loaded; per poll one line of capture times in ms
//           separated by blanks ("-" when none was taken); "closed"
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [playwrightDir, executablePath, profiles, countText, url, widthText, heightText] =
  process.argv.slice(2);
const { chromium } = await import(pathToFileURL(join(playwrightDir, 'index.mjs')).href);
const width = Number(widthText);
const height = Number(heightText);

const contexts = [];
const sessions = [];
for (let i = 0; i < Number(countText); i++) {
  const context = await chromium.launchPersistentContext(join(profiles, `peer-${i}`), {
    executablePath,
    headless: true,
    viewport: { width, height },
    args: ['--disable-background-networking', '--no-first-run', '--disable-gpu'],
  });
  contexts.push(context);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(url, { waitUntil: 'load' });
  sessions.push(await context.newCDPSession(page));
}
console.log('ready');

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pollOne(session, until, scale, quality, times) {
  while (performance.now() < until) {
    const started = performance.now();
    await session.send('Page.captureScreenshot', {
      format: 'jpeg',
      quality,
      clip: { x: 0, y: 0, width, height, scale },
    });
    times.push(performance.now() - started);
    await pause(4000);
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  const [command, ...rest] = line.split(' ');
  if (command === 'poll') {
    const [seconds, scale, quality] = rest.map(Number);
    const until = performance.now() + seconds * 1000;
    const times = [];
    await Promise.all(sessions.map((s) => pollOne(s, until, scale, quality, times)));
    console.log(times.length ? times.map((t) => t.toFixed(1)).join(' ') : '-');
  } else if (command === 'close') {
    break;
  }
}
for (const context of contexts) await context.close();
console.log('closed');
process.exit(0);
