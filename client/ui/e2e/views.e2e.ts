import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { menuItem, screenshotOnFailure, signIn, signInHeading, startStack, viewTitle, type Stack } from './harness';

let stack: Stack;
const chartRequests: string[] = [];

beforeAll(async () => {
  stack = await startStack();
  stack.page.on('request', (req) => {
    if (/salesTrendChart/.test(req.url())) chartRequests.push(req.url());
  });
  await signIn(stack, 'views@example.com');
});
afterEach(async ({ task }) => {
  await screenshotOnFailure(stack, task);
});
afterAll(async () => {
  await stack?.stop();
});

describe('the secondary views', () => {
  it('opens each view from the menu, loading the chart library only for the report', async () => {
    const { page } = stack;
    const views: [string, string][] = [
      ['店铺与环境', '店铺与环境'],
      ['货源映射', '货源映射'],
      ['订单与采购', '订单与采购'],
      ['智能助手', '智能助手'],
      ['审计日志', '审计日志'],
      ['设置', '设置'],
      ['总览', '经营总览'],
    ];
    for (const [label, title] of views) {
      await menuItem(page, label).click();
      await viewTitle(page, title).waitFor();
      await expect(page.locator('.mx-crumb b').textContent()).resolves.toBe(label);
    }
    expect(chartRequests).toEqual([]);

    await menuItem(page, '数据统计').click();
    await viewTitle(page, '数据统计').waitFor();
    await page.locator('.mx-chart canvas').waitFor();
    expect(chartRequests).toHaveLength(1);
  });

  it('shows in the settings where this application keeps its data, as the native side reports it', async () => {
    const { page } = stack;
    await menuItem(page, '设置').click();
    await viewTitle(page, '设置').waitFor();
    const storage = page.locator('.ant-card', { hasText: '本地存储' });
    await storage.getByText(stack.dataDir, { exact: true }).waitFor();
    await storage.getByText(new RegExp(`^${stack.dataDir}/merxel\\.db · [\\d.]+ (B|KB|MB)$`)).waitFor();
    await storage.getByText(/\/chromium$/).waitFor();
    // Signed in: the session's tokens are in their file.
    await storage.getByText('已保存').waitFor();
    expect(await storage.getByText('未创建').count()).toBe(0);
  });

  it('signs out from the settings view and lands on the sign-in screen', async () => {
    const { page } = stack;
    await menuItem(page, '设置').click();
    await viewTitle(page, '设置').waitFor();
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.getByText('退出后需要重新接收验证码登录，确定退出？').waitFor();
    await page.locator('.ant-popover').getByRole('button', { name: '退出', exact: true }).click();

    await signInHeading(page).waitFor();
    await page.getByText('已退出登录').waitFor();

    // The session is gone on the native side too: a reload stays on the sign-in screen.
    await page.reload();
    await signInHeading(page).waitFor();
    expect(await viewTitle(page, '经营总览').count()).toBe(0);
  });
});
