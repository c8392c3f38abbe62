import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Providers } from '../../Providers';
import { useUiStore } from '../../store/ui';
import { answerCommands, button, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { account, advance, deferred, platform, type Deferred } from '../accounts/fixtures';
import { loadImage } from './frameImage';
import { WorkspaceView } from './WorkspaceView';

vi.mock('../../api/invoke');
vi.mock('./frameImage', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./frameImage')>()),
  loadImage: vi.fn(async () => true),
}));

const PLATFORM = platform({ name: '测试平台' });

function renderWorkspace(accountId: number | null) {
  useUiStore.setState({ view: 'workspace', activeAccountId: accountId });
  renderPage(
    <Providers>
      <WorkspaceView />
    </Providers>,
  );
}

/** Answers each snapshot call with the next pending answer the test settles itself. */
function snapshotQueue() {
  const calls: Deferred<string>[] = [];
  return {
    calls,
    handler: () => {
      const d = deferred<string>();
      calls.push(d);
      return d.promise;
    },
  };
}

const picture = () => screen.queryByAltText('店铺画面');
const headerTime = () => document.querySelector('.mx-ws-title .mono')?.textContent;

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ now: new Date(2024, 5, 2, 9, 30, 0) });
  vi.mocked(loadImage).mockClear();
});
afterEach(() => vi.useRealTimers());

describe('the snapshot poller', () => {
  it('asks 400 ms after the account is known, then 1200 ms after each completed attempt, one at a time', async () => {
    const frames = snapshotQueue();
    const invoke = answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => 9400,
      browser_frame: frames.handler,
    });
    renderWorkspace(7);
    await advance(0);
    expect(screen.getByText('抖店 账号 7', { selector: 'h1' })).toBeInTheDocument();

    await advance(399);
    expect(frames.calls).toHaveLength(0);
    await advance(1);
    expect(frames.calls).toHaveLength(1);
    expect(invoke).toHaveBeenCalledWith('browser_frame', { accountId: 7, quality: 60, scale: 0.62 });

    // A slow snapshot: nothing else is asked while it runs.
    await advance(5000);
    expect(frames.calls).toHaveLength(1);
    frames.calls[0]!.resolve('AAA');
    await advance(0);
    expect(picture()).toHaveAttribute('src', 'data:image/jpeg;base64,AAA');

    await advance(1199);
    expect(frames.calls).toHaveLength(1);
    await advance(1);
    expect(frames.calls).toHaveLength(2);

    // A failed snapshot is silent, keeps the picture and still schedules the next one.
    frames.calls[1]!.reject('浏览器环境错误: 没有可用的页面');
    await advance(1200);
    expect(frames.calls).toHaveLength(3);
    expect(picture()).toHaveAttribute('src', 'data:image/jpeg;base64,AAA');
    expect(screen.queryByText(/没有可用的页面/)).not.toBeInTheDocument();
  });

  it('skips an identical snapshot until 刷新画面 forces the next one', async () => {
    const frames = snapshotQueue();
    answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => 9400,
      browser_frame: frames.handler,
    });
    renderWorkspace(7);
    await advance(0);
    await advance(400);
    frames.calls[0]!.resolve('AAA');
    await advance(0);
    const firstTime = new Date().toLocaleTimeString();
    expect(headerTime()).toBe(`测试平台 · ${firstTime}`);
    expect(loadImage).toHaveBeenCalledTimes(1);

    await advance(1200);
    frames.calls[1]!.resolve('AAA');
    await advance(0);
    expect(loadImage).toHaveBeenCalledTimes(1);
    expect(headerTime()).toBe(`测试平台 · ${firstTime}`);

    fireEvent.click(button('刷新画面'));
    await advance(1200);
    frames.calls[2]!.resolve('AAA');
    await advance(0);
    expect(loadImage).toHaveBeenCalledTimes(2);
    const refreshed = new Date().toLocaleTimeString();
    expect(refreshed).not.toBe(firstTime);
    expect(headerTime()).toBe(`测试平台 · ${refreshed}`);
  });

  it('stops when the user returns to the accounts view, dropping late answers', async () => {
    const frames = snapshotQueue();
    const embedding = deferred<number>();
    answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => embedding.promise,
      browser_frame: frames.handler,
    });
    renderWorkspace(7);
    await advance(0);
    await advance(400);
    expect(frames.calls).toHaveLength(1);
    // The poller does not wait for the embedding call.
    expect(screen.getByText('正在拉起该店铺的无头实例…')).toBeInTheDocument();

    fireEvent.click(button('返回店铺与环境'));
    expect(useUiStore.getState()).toMatchObject({ view: 'accounts', activeAccountId: null });
    embedding.reject('浏览器环境错误: 启动失败');
    frames.calls[0]!.resolve('AAA');
    await advance(10_000);
    expect(frames.calls).toHaveLength(1);
    expect(screen.queryByText(/启动失败/)).not.toBeInTheDocument();
  });
});

describe('the workspace states', () => {
  it('embeds on entry, then switches to headed and back with the tag following', async () => {
    const embedding = deferred<number>();
    const invoke = answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => embedding.promise,
      detach_browser: () => ({ pid: 4242, port: 9500, url: 'http://127.0.0.1/backend/home' }),
      browser_frame: () => new Promise(() => {}),
    });
    renderWorkspace(7);
    await advance(0);
    expect(screen.getByText('启动中')).toBeInTheDocument();
    embedding.resolve(9400);
    await advance(0);
    expect(screen.queryByText('正在拉起该店铺的无头实例…')).not.toBeInTheDocument();
    expect(screen.getByText('实时')).toBeInTheDocument();
    expect(screen.getByText('无头')).toBeInTheDocument();
    expect(screen.queryByText('显示窗口')).not.toBeInTheDocument();

    fireEvent.click(button('切到有头'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('detach_browser', { accountId: 7 });
    expect(screen.getByText('有头窗口')).toBeInTheDocument();
    expect(button('显示窗口')).toBeInTheDocument();

    fireEvent.click(button('切回无头'));
    await advance(0);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'embed_browser')).toHaveLength(2);
    expect(screen.getByText('无头')).toBeInTheDocument();
  });

  it('shows a failed switch in a closable alert and keeps the mode', async () => {
    answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => 9400,
      detach_browser: () => {
        throw '浏览器环境错误: 找不到可用的浏览器';
      },
      browser_frame: () => new Promise(() => {}),
    });
    renderWorkspace(7);
    await advance(0);
    fireEvent.click(button('切到有头'));
    await advance(0);
    expect(screen.getByText('浏览器环境错误: 找不到可用的浏览器')).toBeInTheDocument();
    expect(screen.getByText('无头')).toBeInTheDocument();

    fireEvent.click(document.querySelector('.ant-alert-close-icon')!);
    await advance(0);
    expect(screen.queryByText('浏览器环境错误: 找不到可用的浏览器')).not.toBeInTheDocument();
  });

  it('offers the login window for an account that is not signed in, without embedding or snapshots', async () => {
    const invoke = answerCommands({
      list_accounts: () => [account({ state: 'need_verify' })],
      list_platforms: () => [PLATFORM],
      open_login_window: () => {
        throw '账号缺少隔离环境目录';
      },
    });
    renderWorkspace(7);
    await advance(0);
    expect(screen.getByText('这个账号还没完成登录')).toBeInTheDocument();
    expect(screen.getByText('待登录')).toBeInTheDocument();

    fireEvent.click(button('打开登录窗口'));
    await advance(5000);
    expect(invoke).toHaveBeenCalledWith('open_login_window', { accountId: 7 });
    expect(screen.getByText('账号缺少隔离环境目录')).toBeInTheDocument();
    const called = invoke.mock.calls.map(([cmd]) => cmd);
    expect(called).not.toContain('embed_browser');
    expect(called).not.toContain('browser_frame');
  });

  it('keeps the spinner and the plain title for an account that no longer exists', async () => {
    answerCommands({ list_accounts: () => [account({ id: 8 })], list_platforms: () => [PLATFORM] });
    renderWorkspace(7);
    await advance(5000);
    expect(screen.getByText('店铺环境', { selector: 'h1' })).toBeInTheDocument();
    expect(screen.getByText('加载中…')).toBeInTheDocument();
  });

  it('leads to the accounts view when no account is active', async () => {
    answerCommands({});
    renderWorkspace(null);
    expect(screen.getByText('还没有选择店铺')).toBeInTheDocument();
    fireEvent.click(button('去店铺与环境'));
    expect(useUiStore.getState().view).toBe('accounts');
  });
});
