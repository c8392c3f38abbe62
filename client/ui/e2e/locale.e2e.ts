import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { VIEWS } from '../src/features/frame/views';
import { menuItem, screenshotOnFailure, signIn, startStack, viewTitle, type Stack } from './harness';

// Every text the toolkit draws itself must come from its Chinese locale. The walk collects
// the toolkit's English strings from its own en_US locale (leaving out those the Chinese one
// shares, format patterns and locale codes) and looks for them in what the page shows.

const require = createRequire(import.meta.url);
type Locale = Record<string, unknown>;
const localeOf = (name: string) => (require(`antd/lib/locale/${name}`) as { default: Locale }).default;

function strings(value: unknown, into: Set<string> = new Set()): Set<string> {
  if (typeof value === 'string') into.add(value);
  else if (value && typeof value === 'object') for (const v of Object.values(value)) strings(v, into);
  return into;
}

const chinese = strings(localeOf('zh_CN'));
const ENGLISH = [...strings(localeOf('en_US'))].filter(
  (text) => !chinese.has(text) && !text.includes('${') && (text === 'OK' || (text.length >= 3 && /[a-z]/.test(text))),
);
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const PATTERNS = ENGLISH.map((text) => ({ text, re: new RegExp(`(^|[^A-Za-z])${escape(text)}($|[^A-Za-z])`) }));

/** The toolkit's English strings on screen now: visible text, placeholders, titles, labels. */
async function englishOnScreen(page: Page): Promise<string[]> {
  const shown = await page.evaluate(() => {
    const texts = [document.body.innerText];
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      // Icons carry their own English names as labels; they are not locale texts.
      if (el.getAttribute('role') === 'img') continue;
      for (const attr of ['placeholder', 'title', 'aria-label']) {
        const value = el.getAttribute(attr);
        if (value) texts.push(value);
      }
    }
    return texts;
  });
  return PATTERNS.filter(({ re }) => shown.some((text) => re.test(text))).map(({ text }) => text);
}

let stack: Stack;

beforeAll(async () => {
  stack = await startStack();
  await signIn(stack, 'locale@example.com');
});
afterEach(async ({ task }) => {
  await screenshotOnFailure(stack, task);
});
afterAll(async () => {
  await stack?.stop();
});

describe('the toolkit speaks Chinese', () => {
  it('knows enough English strings to look for', () => {
    expect(ENGLISH).toEqual(expect.arrayContaining(['Cancel', 'OK', 'No data']));
  });

  it('shows none of its English texts in any view, dialog or confirmation', async () => {
    const { page } = stack;
    const found: Record<string, string[]> = {};
    const check = async (where: string) => {
      const english = await englishOnScreen(page);
      if (english.length > 0) found[where] = english;
    };

    for (const { label } of VIEWS.filter((v) => v.group !== null)) {
      await menuItem(page, label).click();
      await page.locator('.mx-crumb b', { hasText: new RegExp(`^${label}$`) }).waitFor();
      await page.locator('.mx-page h1').waitFor();
      await check(label);
    }

    // The new-account wizard.
    await menuItem(page, '店铺与环境').click();
    await viewTitle(page, '店铺与环境').waitFor();
    await page.getByRole('button', { name: '新建账号' }).first().click();
    const wizard = page.locator('.ant-modal', { hasText: '选择平台' });
    await wizard.getByText('创建环境并启动登录').waitFor();
    await check('新建账号');
    await wizard.locator('.ant-modal-close').click();
    await wizard.waitFor({ state: 'hidden' });

    // The sign-out confirmation: its cancel button is the toolkit's.
    await menuItem(page, '设置').click();
    await viewTitle(page, '设置').waitFor();
    await page.getByRole('button', { name: '退出登录' }).click();
    const confirm = page.locator('.ant-popover', { hasText: '确定退出？' });
    await confirm.waitFor();
    await check('退出登录');
    await expect(confirm.getByRole('button').allTextContents()).resolves.toEqual(['取消', '退出']);
    await confirm.getByRole('button', { name: '取消' }).click();
    await confirm.waitFor({ state: 'hidden' });

    // Folded sidebar and the search box's clear control.
    await page.getByLabel('收起侧栏').click();
    await page.getByLabel('展开侧栏').waitFor();
    await page.getByLabel('搜索').fill('x');
    await check('顶栏');
    await page.getByLabel('展开侧栏').click();

    expect(found).toEqual({});
  });
});
