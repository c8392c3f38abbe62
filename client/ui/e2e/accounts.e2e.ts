import { chromium, type Locator, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { menuItem, screenshotOnFailure, signIn, startStack, viewTitle, type Stack } from './harness';
import { FIXTURE_SHOP_NAME, registerPlatform, startPlatformSite, type PlatformSite } from './platformSite';

// The whole road of a shop account: the wizard opens a real, headed Chromium on the fixture
// platform's sign-in page, the test signs in inside that window, and the application takes
// it from there — login detection, probe, shop, workspace pictures, headed and back.

const PLATFORM = { id: 100, code: 'fixture', name: '测试平台' };
const STEP_TIMEOUT_MS = 30_000;

let stack: Stack;
let site: PlatformSite;

beforeAll(async () => {
  site = await startPlatformSite();
  stack = await startStack();
  registerPlatform(stack.dataDir, site, PLATFORM);
  await signIn(stack, 'shops@example.com');
});
afterEach(async ({ task }) => {
  await screenshotOnFailure(stack, task);
});
afterAll(async () => {
  await stack?.stop();
  await site?.close();
});

/** Waits for `target`, failing at once with the text of any error alert that shows first. */
async function reach(page: Page, target: Locator, what: string): Promise<void> {
  const error = page.locator('.ant-alert-error').first();
  await Promise.race([target.waitFor({ timeout: STEP_TIMEOUT_MS }), error.waitFor({ timeout: STEP_TIMEOUT_MS })]);
  if (await error.isVisible()) throw new Error(`${what}: ${await error.textContent()}`);
}

/** Polls `read` until `accept` holds, within a bound; returns the accepted value. */
async function until<T>(what: string, read: () => Promise<T>, accept: (value: T) => boolean): Promise<T> {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(value)?.slice(0, 120)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Signs in on the fixture's sign-in page inside the environment's own browser window. */
async function signInOnPlatform(port: number): Promise<void> {
  const environment = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: STEP_TIMEOUT_MS });
  try {
    const loginPage = await until(
      'the sign-in page in the environment',
      async () =>
        environment
          .contexts()
          .flatMap((c) => c.pages())
          .find((p) => p.url() === site.loginUrl),
      (p) => p !== undefined,
    );
    await loginPage!.locator('#signin').click();
    await loginPage!.waitForURL(site.homeUrl, { timeout: STEP_TIMEOUT_MS });
  } finally {
    // Only the debugging connection ends; the window stays the application's.
    await environment.close();
  }
}

const imageSource = (image: Locator) => image.getAttribute('src', { timeout: STEP_TIMEOUT_MS });
const isJpeg = (src: string | null) => src?.startsWith('data:image/jpeg;base64,/9j/') === true;

/** The picture's source once it has stayed the same across three snapshot pauses. */
async function settled(image: Locator): Promise<string | null> {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  let last = await imageSource(image);
  for (;;) {
    await new Promise((r) => setTimeout(r, 3 * 1200));
    const now = await imageSource(image);
    if (now === last) return now;
    if (Date.now() > deadline) throw new Error('the picture never settled');
    last = now;
  }
}

describe('a new shop account, end to end', () => {
  it(
    'signs in on the platform in the real window, saves the shop and shows its live environment',
    { timeout: 300_000 },
    async () => {
      const { page } = stack;
      await menuItem(page, '店铺与环境').click();
      await viewTitle(page, '店铺与环境').waitFor();
      await page.getByText('还没有账号').waitFor();

      // Step 1: the fixture platform is offered next to the built-in ones.
      await page.getByRole('button', { name: '新建账号' }).click();
      const wizard = page.locator('.ant-modal', { hasText: '新建账号' });
      await wizard.locator('.mx-platform-option', { hasText: PLATFORM.name }).click();
      await wizard.getByText(site.loginUrl).waitFor();
      await wizard.getByRole('button', { name: '创建环境并启动登录' }).click();

      // Step 2: the real window is open; its port is shown.
      await reach(page, wizard.getByRole('button', { name: '我已完成登录' }), 'creating and opening the environment');
      const portCell = wizard.locator('.ant-descriptions-row', { hasText: '调试端口' }).locator('.mono');
      const port = Number(await portCell.textContent());
      expect(port).toBeGreaterThan(0);
      await wizard.getByText('仍在登录页').waitFor({ timeout: STEP_TIMEOUT_MS });

      await signInOnPlatform(port);
      await wizard.getByText('已进入后台页面，可以继续下一步').waitFor({ timeout: STEP_TIMEOUT_MS });
      await wizard.getByText(site.homeUrl).waitFor();

      // Step 3: the probe reads the shop name off the backend page.
      await wizard.getByRole('button', { name: '我已完成登录' }).click();
      const shopName = wizard.getByLabel('店铺名（必填）');
      await until(
        'the probed shop name',
        () => shopName.inputValue(),
        (v) => v !== '',
      );
      expect(await shopName.inputValue()).toBe(FIXTURE_SHOP_NAME);
      expect(await wizard.locator('.mx-candidate', { hasText: FIXTURE_SHOP_NAME }).getAttribute('class')).toContain(
        'ant-tag-blue',
      );
      await wizard.getByRole('button', { name: '完成并保存' }).click();

      // The workspace: embedded, headless, with real pictures of the page.
      const title = page.locator('.mx-page-head h1');
      await until(
        'the workspace title',
        () => title.textContent(),
        (t) => t !== null && t !== '店铺与环境' && t !== '店铺环境',
      );
      const label = (await title.textContent())!;
      expect(await page.locator('.mx-crumb b').textContent()).toBe('隔离浏览器');
      await reach(page, page.getByText('实时'), 'embedding the environment');
      await page.locator('.mx-page-actions').getByText('无头').waitFor();

      const picture = page.getByAltText('店铺画面');
      await picture.waitFor({ timeout: STEP_TIMEOUT_MS });
      // The first pictures may still show the page loading or the window before the switch to
      // headless; once the page is still, so is the picture: a repeated snapshot is not shown again.
      const first = await settled(picture);
      expect(isJpeg(first)).toBe(true);

      site.setBanner('画面二', '#a8261b');
      const second = await until(
        'a new picture after the page changed',
        () => imageSource(picture),
        (s) => s !== first,
      );
      expect(isJpeg(second)).toBe(true);

      // Headed: the same environment as a visible window; the pictures keep coming.
      await page.getByRole('button', { name: '切到有头' }).click();
      await reach(page, page.locator('.mx-page-actions').getByText('有头窗口'), 'switching to headed');
      await page.getByRole('button', { name: '显示窗口' }).waitFor();
      site.setBanner('画面三', '#2c7052');
      const third = await until(
        'a picture of the headed window',
        () => imageSource(picture),
        (s) => s !== second,
      );
      expect(isJpeg(third)).toBe(true);

      await page.getByRole('button', { name: '切回无头' }).click();
      await reach(page, page.locator('.mx-page-actions').getByText('无头'), 'switching back to headless');
      site.setBanner('画面四', '#94600e');
      await until(
        'a picture after switching back',
        () => imageSource(picture),
        (s) => s !== third,
      );

      // Back in the accounts view: the account is signed in with its shop, and its card shows the page.
      await page.getByRole('button', { name: '返回店铺与环境' }).click();
      await viewTitle(page, '店铺与环境').waitFor();
      const row = page.locator('tr', { hasText: label });
      await row.getByText('已登录').waitFor({ timeout: STEP_TIMEOUT_MS });
      await row.locator('.ant-tag', { hasText: FIXTURE_SHOP_NAME }).waitFor();
      await page.locator('.ant-segmented-item', { hasText: '预览' }).click();
      const card = page.getByAltText(`${label} 预览`);
      await card.waitFor({ timeout: STEP_TIMEOUT_MS });
      expect(isJpeg(await imageSource(card))).toBe(true);
      await page.locator('.mx-preview-group-head', { hasText: PLATFORM.name }).getByText('1 个环境').waitFor();
    },
  );
});
