import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { invokeCommand, menuItem, screenshotOnFailure, signIn, startStack, viewTitle, type Stack } from './harness';
import { registerPlatform } from './platformSite';
import { DESK, TO_COPY, startWorkspaceSite, type WorkspaceSite } from './workspaceSite';

// Working in a shop from the app: every hand goes through the live picture into the headless
// environment's real page, and the page reports what it received.

const PLATFORM = { id: 101, code: 'desk', name: '工作台平台' };
const STEP_TIMEOUT_MS = 30_000;

let stack: Stack;
let site: WorkspaceSite;

beforeAll(async () => {
  site = await startWorkspaceSite();
  stack = await startStack();
  registerPlatform(
    stack.dataDir,
    { origin: site.origin, loginUrl: `${site.origin}/work/login`, homeUrl: site.deskUrl },
    PLATFORM,
  );
  await signIn(stack, 'desk@example.com');
  await stack.context.grantPermissions(['clipboard-read', 'clipboard-write'], {
    origin: new URL(stack.url).origin,
  });
});
afterEach(async ({ task }) => {
  await screenshotOnFailure(stack, task);
});
afterAll(async () => {
  await stack?.stop();
  await site?.close();
});

/** Polls `read` until `accept` holds, within a bound. */
async function until<T>(what: string, read: () => T | Promise<T>, accept: (value: T) => boolean): Promise<T> {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(value)?.slice(0, 200)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const seen = (what: string) => site.seen.filter((s) => s.what === what).map((s) => s.value);

/** The point of the app's page over a point of the shop's page, at the default zoom. */
async function over(page: Page, point: { x: number; y: number }) {
  const box = await page.getByAltText('店铺画面').boundingBox();
  if (!box) throw new Error('the picture is not shown');
  const natural = await page.getByAltText('店铺画面').evaluate((img: HTMLImageElement) => img.naturalWidth);
  const scale = box.width / natural;
  return { x: box.x + point.x * scale, y: box.y + point.y * scale };
}

async function clickOver(page: Page, point: { x: number; y: number }, button: 'left' | 'right' = 'left') {
  const at = await over(page, point);
  await page.mouse.click(at.x, at.y, { button });
}

describe('the workspace', () => {
  it('takes every hand into the shop page', { timeout: 180_000 }, async () => {
    const { page } = stack;
    const account = await invokeCommand<{ id: number }>(stack.url, 'create_account', {
      platformId: PLATFORM.id,
      label: '工作台',
    });
    await invokeCommand(stack.url, 'finish_login', {
      accountId: account.id,
      shopName: '工作台小店',
      platformShopId: null,
      externalUserId: null,
      loginHint: null,
    });

    await page.reload();
    await menuItem(page, '店铺与环境').click();
    await viewTitle(page, '店铺与环境').waitFor();
    await page.locator('tr', { hasText: '工作台' }).getByRole('button', { name: '打开环境' }).click();
    await page.getByText('实时').waitFor({ timeout: STEP_TIMEOUT_MS });
    await until(
      'the desk loaded in the environment',
      () => seen('load'),
      (l) => l.length > 0,
    );
    // One page pixel is one pixel of the view, and the page is laid out for the view's room.
    await until(
      'a frame of the page',
      () =>
        page.getByAltText('店铺画面').evaluate((img: HTMLImageElement) => {
          const room = img.closest('.mx-ws-live')!;
          return [img.naturalWidth, img.width, room.clientWidth, img.naturalHeight, room.clientHeight];
        }),
      ([natural, shown, room, tall, roomTall]) =>
        natural! > 0 && natural === shown && natural === room && tall === roomTall,
    );

    // Latin, then Chinese through the input method, then Enter: the form is sent.
    await clickOver(page, DESK.field);
    await page.locator('.mx-ws-stage.is-focused').waitFor();
    await page.keyboard.type('Hello');
    const cdp = await stack.context.newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
    await cdp.send('Input.imeSetComposition', { text: '中文', selectionStart: 2, selectionEnd: 2 });
    await cdp.send('Input.insertText', { text: '中文' });
    await page.keyboard.press('Enter');
    await until(
      'the form sent',
      () => site.submitted,
      (s) => s.length > 0,
    );
    expect(site.submitted).toEqual(['Hello中文']);
    await until(
      'the desk again',
      () => seen('load'),
      (l) => l.length > 1,
    );

    // A drag along the slider, a hover, a right click, a wheel sideways.
    const from = await over(page, DESK.sliderFrom);
    const to = await over(page, DESK.sliderTo);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 12 });
    await page.mouse.up();
    const slid = await until(
      'the slider moved',
      () => seen('slider'),
      (v) => v.length > 0,
    );
    expect(Number(slid[slid.length - 1])).toBeGreaterThan(90);

    const menu = await over(page, DESK.menu);
    await page.mouse.move(menu.x, menu.y, { steps: 4 });
    await until(
      'the menu hovered',
      () => seen('hover'),
      (v) => v.length > 0,
    );

    await clickOver(page, DESK.blank, 'right');
    await until(
      'the right click',
      () => seen('contextmenu'),
      (v) => v.length > 0,
    );
    const ownMenu = page.locator('.mx-ws-menu');
    await ownMenu.getByText('全选').waitFor();
    await page.keyboard.press('Escape');
    await ownMenu.waitFor({ state: 'detached' });

    const wide = await over(page, DESK.wide);
    await page.mouse.move(wide.x, wide.y);
    await page.mouse.wheel(300, 0);
    await until(
      'the box scrolled sideways',
      () => seen('wide').map(Number),
      (v) => v.some((left) => left > 0),
    );

    // The native list is drawn by the view; the choice lands on the page once.
    await clickOver(page, DESK.select);
    const list = page.getByRole('listbox');
    await list.getByText('杭州').click();
    await until(
      'the choice',
      () => seen('city'),
      (v) => v.length > 0,
    );
    expect(seen('city')).toEqual(['杭州']);
    await list.waitFor({ state: 'detached' });

    // Copy from the page to the system clipboard, and paste from it into the page.
    await clickOver(page, DESK.notes);
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+C');
    await until(
      'the copied text on the clipboard',
      () => page.evaluate(() => navigator.clipboard.readText()),
      (t) => t === TO_COPY,
    );
    await page.evaluate(() => navigator.clipboard.writeText('粘贴进来'));
    await page.keyboard.press('Control+V');
    const pasted = await until(
      'the pasted text',
      () => seen('notes'),
      (v) => v.length > 0,
    );
    expect(pasted).toEqual(['粘贴进来']);
  });
});
