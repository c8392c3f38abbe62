import { screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { restoreEarly } from './features/gate/restore';
import { useSessionStore } from './store/session';
import {
  SESSION,
  answerCommands,
  button,
  findTitle,
  menuItem,
  resetStores,
  segmentSelected,
  user as setupUser,
} from './test/commands';
import { renderPage } from './test/render';

vi.mock('./api/invoke');

beforeEach(() => resetStores());

describe('the start-up gate', () => {
  it('shows the frame when a saved session is restored', async () => {
    answerCommands({ auth_restore: () => SESSION });
    renderPage(<App />);
    expect(await findTitle('经营总览')).toBeInTheDocument();
  });

  it('takes the answer to the restore sent at page start instead of asking again', async () => {
    const mock = answerCommands({ auth_restore: () => null });
    restoreEarly();
    renderPage(<App />);
    expect(await screen.findByText('登录', { selector: 'h2' })).toBeInTheDocument();
    expect(mock.mock.calls.filter(([cmd]) => cmd === 'auth_restore')).toHaveLength(1);
  });

  it('shows the sign-in screen, silently, when restoring fails', async () => {
    answerCommands({
      auth_restore: () => {
        throw '平台认证失败: 令牌文件损坏';
      },
    });
    renderPage(<App />);
    expect(await screen.findByText('登录', { selector: 'h2' })).toBeInTheDocument();
    expect(screen.queryByText(/令牌文件损坏/)).not.toBeInTheDocument();
  });
});

describe('the frame', () => {
  it('opens every menu entry with its title in the crumb', async () => {
    answerCommands({ auth_restore: () => SESSION });
    const user = setupUser();
    renderPage(<App />);
    await findTitle('经营总览');

    const titles: [string, string][] = [
      ['店铺与环境', '店铺与环境'],
      ['数据统计', '数据统计'],
      ['货源映射', '货源映射'],
      ['订单与采购', '订单与采购'],
      ['智能助手', '智能助手'],
      ['审计日志', '审计日志'],
      ['设置', '设置'],
      ['总览', '经营总览'],
    ];
    for (const [label, title] of titles) {
      await user.click(menuItem(label));
      expect(await findTitle(title)).toBeInTheDocument();
      expect(document.querySelector('.mx-crumb b')).toHaveTextContent(label);
    }
  });

  it('starts a view afresh when it is opened again', async () => {
    answerCommands({ auth_restore: () => SESSION });
    const user = setupUser();
    renderPage(<App />);
    await findTitle('经营总览');

    await user.click(menuItem('货源映射'));
    await user.click(screen.getByText('待复核'));
    expect(segmentSelected('待复核')).toBe(true);

    await user.click(menuItem('订单与采购'));
    await user.click(menuItem('货源映射'));
    expect(segmentSelected('全部 0')).toBe(true);
    expect(segmentSelected('待复核')).toBe(false);
  });

  it('leads from the overview\u2019s 新建账号 to the accounts view', async () => {
    answerCommands({ auth_restore: () => SESSION });
    const user = setupUser();
    renderPage(<App />);
    await findTitle('经营总览');
    await user.click(button('新建账号'));
    expect(await findTitle('店铺与环境')).toBeInTheDocument();
  });
});

describe('the settings view', () => {
  async function openSettings() {
    const user = setupUser();
    renderPage(<App />);
    await findTitle('经营总览');
    await user.click(menuItem('设置'));
    await findTitle('设置');
    return user;
  }

  async function confirmSignOut(user: ReturnType<typeof setupUser>) {
    await user.click(button('退出登录'));
    const question = await screen.findByText('退出后需要重新接收验证码登录，确定退出？');
    const popover = question.closest('.ant-popover');
    if (!(popover instanceof HTMLElement)) throw new Error('no confirmation pop-over');
    await user.click(within(popover).getByText('退出', { selector: 'button span' }));
  }

  it('sets data-theme for pine and removes it again for blue', async () => {
    answerCommands({ auth_restore: () => SESSION });
    const user = await openSettings();
    const root = document.documentElement;

    await user.click(screen.getByText('松绿'));
    expect(root.getAttribute('data-theme')).toBe('pine');
    await user.click(screen.getByText('石墨'));
    expect(root.getAttribute('data-theme')).toBe('graphite');
    await user.click(screen.getByText('深蓝（默认）'));
    expect(root.hasAttribute('data-theme')).toBe(false);
  });

  it('keeps the session and shows the error toast when signing out fails', async () => {
    const invoke = answerCommands({
      auth_restore: () => SESSION,
      auth_logout: () => {
        throw '网络错误: 连接超时';
      },
    });
    const user = await openSettings();
    await confirmSignOut(user);

    expect(await screen.findByText('网络错误: 连接超时')).toBeInTheDocument();
    expect(invoke).toHaveBeenCalledWith('auth_logout', {});
    expect(useSessionStore.getState().session).toEqual(SESSION);
    expect(screen.getByText('设置', { selector: 'h1' })).toBeInTheDocument();
    await waitFor(() => expect(button('退出登录')).toBeEnabled());
  });

  it('returns to the sign-in screen with the success toast after signing out', async () => {
    answerCommands({ auth_restore: () => SESSION, auth_logout: () => null });
    const user = await openSettings();
    await confirmSignOut(user);

    expect(await screen.findByText('登录', { selector: 'h2' })).toBeInTheDocument();
    expect(await screen.findByText('已退出登录')).toBeInTheDocument();
    expect(useSessionStore.getState().session).toBeNull();
  });
});
