import { request } from 'node:http';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { menuItem, screenshotOnFailure, signIn, startStack, viewTitle, type Stack } from './harness';

// A seller's fifty shops in the real page and browser, read from the real application: fifty
// accounts, signed in, in five groups. Only their pictures are answered by the test (fifty
// running browsers are beyond a test machine). Prints how long the view takes to show them,
// to narrow and to sort them; the figures are for the record, not judged here.

let stack: Stack;

beforeAll(async () => {
  stack = await startStack();
  await signIn(stack, 'fleet@example.com');
});
afterEach(async ({ task }) => {
  await screenshotOnFailure(stack, task);
});
afterAll(async () => {
  await stack?.stop();
});

/**
 * Calls a command the way the page does in serve mode, on a connection of its own that closes
 * with the answer: one kept open idle would hold the server's loop from the page's requests.
 */
function call(command: string, args: Record<string, unknown>): Promise<unknown> {
  const url = new URL(stack.url);
  const token = new URLSearchParams(url.hash.slice(1)).get('token') ?? '';
  const body = JSON.stringify(args);
  return new Promise((resolve, reject) => {
    const req = request(
      `${url.origin}/invoke/${command}`,
      {
        method: 'POST',
        agent: false,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Connection: 'close' },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk: string) => (text += chunk));
        res.on('end', () =>
          res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${command}: ${text}`)),
        );
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

describe('fifty accounts', () => {
  it('are shown with their pictures, narrowed by group and state, and sorted, each in a moment', async () => {
    const { page } = stack;
    const groups: number[] = [];
    for (let g = 1; g <= 5; g += 1) {
      groups.push(((await call('create_group', { name: `分组${g}`, color: '#1677ff' })) as { id: number }).id);
    }
    const ids: number[] = [];
    for (let i = 1; i <= 50; i += 1) {
      const made = (await call('create_account', {
        platformId: 1 + (i % 2),
        label: `店铺${String(i).padStart(2, '0')}`,
      })) as {
        id: number;
      };
      ids.push(made.id);
      // Every tenth waits for its sign-in; the others are signed in with a shop.
      if (i % 10 !== 0) await call('finish_login', { accountId: made.id, shopName: `旗舰店${i}` });
    }
    for (let g = 0; g < 5; g += 1) {
      await call('set_account_group', { accountIds: ids.filter((_, i) => i % 5 === g), groupId: groups[g] });
    }
    // A picture the browser itself encodes, as an environment's would be.
    const picture = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 576;
      canvas.height = 360;
      const g = canvas.getContext('2d')!;
      g.fillStyle = '#e8eef8';
      g.fillRect(0, 0, 576, 360);
      g.fillStyle = '#1677ff';
      g.fillRect(24, 24, 300, 40);
      return canvas.toDataURL('image/jpeg', 0.45).slice('data:image/jpeg;base64,'.length);
    });
    await page.route('**/invoke/browser_frame', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(picture) }),
    );

    const times: Record<string, number> = {};
    const time = async (what: string, act: () => Promise<void>) => {
      const start = performance.now();
      await act();
      times[what] = Math.round(performance.now() - start);
    };
    const rows = page.locator('tbody tr.ant-table-row');
    const cards = page.locator('.mx-preview-card');
    const pictures = page.locator('.mx-preview-picture img[src^="data:image/jpeg"]');

    // The page read the lists before the accounts were made behind its back: it starts afresh.
    await page.reload();
    await viewTitle(page, '经营总览').waitFor();
    await time('list of 50', async () => {
      await menuItem(page, '店铺与环境').click();
      await viewTitle(page, '店铺与环境').waitFor();
      await expect.poll(() => rows.count(), { timeout: 15_000 }).toBe(50);
    });
    // Cards out of sight ask for no pictures: a window tall enough for the whole wall shows all.
    await page.setViewportSize({ width: 1280, height: 6000 });
    await time('wall of 50, 45 pictures', async () => {
      await page.getByText('预览', { exact: true }).click();
      await expect.poll(() => cards.count(), { timeout: 15_000 }).toBe(50);
      await expect.poll(() => pictures.count(), { timeout: 15_000 }).toBe(45);
    });
    await time('filter 待登录', async () => {
      await page.locator('.ant-segmented-item-label', { hasText: /^待登录$/ }).click();
      await expect.poll(() => cards.count(), { timeout: 15_000 }).toBe(5);
    });
    await time('filter by a group', async () => {
      await page.locator('.ant-segmented-item-label', { hasText: /^全部$/ }).click();
      await page.locator('.ant-select', { has: page.getByLabel('分组', { exact: true }) }).click();
      await page.locator('.ant-select-item-option-content', { hasText: /^分组3$/ }).click();
      await expect.poll(() => cards.count(), { timeout: 15_000 }).toBe(10);
    });
    await time('list sorted by name', async () => {
      await page.getByText('列表', { exact: true }).click();
      await page.locator('.ant-select', { has: page.getByLabel('排序', { exact: true }) }).click();
      await page.locator('.ant-select-item-option-content', { hasText: /^按名称$/ }).click();
      await expect.poll(() => rows.first().locator('b').textContent(), { timeout: 15_000 }).toBe('旗舰店3');
    });
    console.info(
      `accounts view, 50 accounts (Chromium): ${Object.entries(times)
        .map(([what, t]) => `${what} ${t} ms`)
        .join('; ')}`,
    );
  });
});
