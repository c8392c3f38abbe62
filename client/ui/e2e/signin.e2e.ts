import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { requestCode, screenshotOnFailure, signInHeading, startStack, viewTitle, type Stack } from './harness';

let stack: Stack;

beforeAll(async () => {
  stack = await startStack();
});
afterEach(async ({ task }) => {
  await screenshotOnFailure(stack, task);
});
afterAll(async () => {
  await stack?.stop();
});

describe('signing in against the identity service', () => {
  it('shows the service message for a wrong code, then signs in with the mailed one', async () => {
    const { page } = stack;
    const sends: string[] = [];
    page.on('request', (req) => {
      if (req.url().endsWith('/invoke/auth_send_code')) sends.push(req.url());
    });
    await page.goto(stack.url);
    await signInHeading(page).waitFor();

    // A malformed address is refused on the page; the service is not asked.
    await page.getByLabel('邮箱').fill('newcomer@localhost');
    await page.getByRole('button', { name: '发送验证码' }).click();
    await page.getByText('邮箱格式不对').waitFor();
    expect(sends).toEqual([]);

    const email = 'newcomer@example.com';
    const code = await requestCode(stack, email);
    expect(code).toMatch(/^[0-9]{6}$/);
    expect(await page.getByRole('button', { name: /^\d+s$/ }).isDisabled()).toBe(true);

    const wrong = code === '000000' ? '111111' : '000000';
    await page.getByLabel('验证码').fill(wrong);
    await page.getByLabel('验证码').press('Enter');
    const alert = page.locator('.ant-alert-error');
    await alert.waitFor();
    const message = (await alert.textContent()) ?? '';
    // The identity service's own message, behind the authentication prefix.
    expect(message.startsWith('平台认证失败: ')).toBe(true);
    expect(message.length).toBeGreaterThan('平台认证失败: '.length);
    await expect(signInHeading(page).isVisible()).resolves.toBe(true);

    await page.getByLabel('验证码').fill(code);
    await page.locator('.mx-signin-submit').click();
    await viewTitle(page, '经营总览').waitFor();
    await expect(page.locator('.mx-crumb b').textContent()).resolves.toBe('总览');
    await expect(page.locator('.mx-nav .ant-menu-item').count()).resolves.toBe(8);
  });

  it('stays signed in across a reload', async () => {
    const { page } = stack;
    await page.reload();
    await viewTitle(page, '经营总览').waitFor();
    expect(await signInHeading(page).count()).toBe(0);
  });
});
