// The page side of the workspace benchmark: the real page in Chromium through serve mode, signed
// in with the local identity service, showing the account's workspace. Each key is pressed over
// the picture once the picture is still, and timed from the workspace's keydown to the paint of
// the first frame put on screen after it.
//
//   node workspace_page_playwright.mjs <playwright-core dir> <chromium> <serve url> <outbox>
//                                      <shop name> <account id> <keys> <field x> <field y>
//   stdout: "ready" once the workspace shows its first frame, then one line of the times in ms
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [playwrightDir, executablePath, url, outbox, label, accountText, keysText, fieldX, fieldY] =
  process.argv.slice(2);
const { chromium } = await import(pathToFileURL(join(playwrightDir, 'index.mjs')).href);
const token = new URLSearchParams(new URL(url).hash.slice(1)).get('token');
const invoke = async (cmd, args) => {
  const res = await fetch(new URL(`/invoke/${cmd}`, url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    signal: AbortSignal.timeout(20_000),
  });
  if (!res.ok) throw new Error(`${cmd}: ${await res.text()}`);
  return res.json();
};
const email = 'bench@example.com';
await invoke('auth_send_code', { email });
let code = null;
for (let i = 0; i < 100 && !code; i++) {
  const sent = readFileSync(outbox, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  code = sent.reverse().find((s) => s.to === email)?.code ?? null;
  if (!code) await new Promise((r) => setTimeout(r, 100));
}
if (!code) throw new Error('no sign-in code');
await invoke('auth_login', { email, code });

const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
try {
  const page = await (await browser.newContext({ viewport: { width: 1600, height: 1000 } })).newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(url);
  await page.locator('.ant-menu-title-content', { hasText: '店铺与环境' }).click();
  await page.locator('tr', { hasText: label }).getByRole('button', { name: '打开环境' }).click();
  const picture = page.getByAltText('店铺画面');
  await page.waitForFunction(() => document.querySelector('img[alt="店铺画面"]')?.naturalWidth > 0);
  const box = await picture.boundingBox();
  await page.mouse.click(box.x + Number(fieldX), box.y + Number(fieldY));
  console.log('ready');

  const times = [];
  for (let i = -2; i < Number(keysText); i++) {
    // A look first, as the native side's keys have one. Not a picture: that would lock the
    // page at the pictures' size under the view laid out for its room.
    await invoke('browser_input', { accountId: Number(accountText), events: [] });
    // Still: no new frame for 300 ms, then one key, timed inside the page.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const img = document.querySelector('img[alt="店铺画面"]');
          let timer = setTimeout(done, 300);
          const watch = new MutationObserver(() => {
            clearTimeout(timer);
            timer = setTimeout(done, 300);
          });
          function done() {
            watch.disconnect();
            resolve();
          }
          watch.observe(img, { attributes: true, attributeFilter: ['src'] });
        }),
    );
    // The watch is in place before the key leaves: the key reaches the page by another road
    // than a script, and one that came first was missed, its frame not timed, and the page,
    // still after it, sent no other.
    await page.evaluate(() => {
      globalThis.painted = new Promise((resolve, reject) => {
        const keys = document.querySelector('.mx-ws-keys');
        const img = document.querySelector('img[alt="店铺画面"]');
        let pressed = null;
        const bound = setTimeout(() => {
          watch.disconnect();
          reject(new Error('no frame after the key'));
        }, 5000);
        keys.addEventListener('keydown', () => (pressed = performance.now()), { once: true });
        // Each frame the view puts on screen sets the picture's source, the same text or not.
        const watch = new MutationObserver(() => {
          if (pressed === null) return;
          watch.disconnect();
          requestAnimationFrame(() => {
            clearTimeout(bound);
            resolve(performance.now() - pressed);
          });
        });
        watch.observe(img, { attributes: true, attributeFilter: ['src'] });
      });
    });
    await page.keyboard.press(i % 2 === 0 ? 'a' : 'Backspace');
    const ms = await page.evaluate(() => globalThis.painted).catch(async (err) => {
      // What the view showed then: where the keys went and what it told the person.
      const seen = await page.evaluate(() => ({
        focus: document.activeElement?.className ?? '',
        alerts: [...document.querySelectorAll('.ant-alert')].map((a) => a.textContent),
      }));
      throw new Error(`key ${i}: ${err.message} (${JSON.stringify(seen)})`);
    });
    if (i >= 0) times.push(ms.toFixed(2));
  }
  console.log(times.join(' '));
} finally {
  await browser.close();
}
process.exit(0);
