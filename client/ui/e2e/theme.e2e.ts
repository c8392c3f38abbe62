import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { menuItem, screenshotOnFailure, signIn, startStack, viewTitle, type Stack } from './harness';

let stack: Stack;

beforeAll(async () => {
  stack = await startStack();
  await signIn(stack, 'theme@example.com');
});
afterEach(async ({ task }) => {
  await screenshotOnFailure(stack, task);
});
afterAll(async () => {
  await stack?.stop();
});

/** What the page shows of its palette: the root attribute, the variable, a painted colour. */
function palette(page: Page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const mark = document.querySelector('.mx-brand-mark');
    return {
      attribute: root.getAttribute('data-theme'),
      brand: getComputedStyle(root).getPropertyValue('--brand').trim(),
      mark: mark ? getComputedStyle(mark).backgroundColor : null,
    };
  });
}

const GRAPHITE = { attribute: 'graphite', brand: '#2a2d2c', mark: 'rgb(42, 45, 44)' };

describe('the theme choice', () => {
  it('changes the whole frame at once when 石墨 is chosen', async () => {
    const { page } = stack;
    await expect(palette(page)).resolves.toEqual({ attribute: null, brand: '#2f4e80', mark: 'rgb(47, 78, 128)' });

    await menuItem(page, '设置').click();
    await viewTitle(page, '设置').waitFor();
    await page.locator('.ant-segmented-item', { hasText: '石墨' }).click();

    await expect(palette(page)).resolves.toEqual(GRAPHITE);
    // The toolkit's tokens follow as well: the primary button takes the palette colour. The
    // button animates its colour change, so wait for the final value (bounded).
    const primary = await page.getByRole('button', { name: '保存', exact: true }).evaluate(
      (el) =>
        new Promise<string>((resolve) => {
          const deadline = Date.now() + 5000;
          const check = () => {
            const colour = getComputedStyle(el).backgroundColor;
            if (colour === 'rgb(42, 45, 44)' || Date.now() > deadline) resolve(colour);
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
    expect(primary).toBe('rgb(42, 45, 44)');
  });

  it('keeps the graphite palette after the application restarts', async () => {
    const { page } = stack;
    await stack.restartApp();
    // A fresh page load, as the window does on start; the address differs only in its
    // token, so going there directly would merely change the hash.
    await page.goto('about:blank');
    await page.goto(stack.url);
    await viewTitle(page, '经营总览').waitFor();

    await expect(palette(page)).resolves.toEqual(GRAPHITE);
    await menuItem(page, '设置').click();
    await expect(page.locator('.ant-segmented-item-selected').textContent()).resolves.toBe('石墨');
  });
});
