import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Account } from '../../api';
import { EVENT_FN } from '../../api/bridge';
import { Providers } from '../../Providers';
import { useUiStore } from '../../store/ui';
import { answerCommands, button, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { account, advance, deferred, platform } from '../accounts/fixtures';
import { ViewOutlet } from '../frame/ViewOutlet';
import { formatClock } from '../../text/time';
import { WorkspaceView } from './WorkspaceView';

vi.mock('../../api/invoke');

const PLATFORM = platform({ name: '测试平台' });

function renderWorkspace(accountId: number | null) {
  useUiStore.setState({ view: 'workspace', activeAccountId: accountId });
  renderPage(
    <Providers>
      <WorkspaceView />
    </Providers>,
  );
}

const picture = () => screen.queryByAltText('店铺画面');
const headerTime = () => document.querySelector('.mx-ws-title .mono')?.textContent;

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ now: new Date(2024, 5, 2, 9, 30, 0) });
  // The window door, so frames are delivered as the desktop window delivers them.
  window.webkit = { messageHandlers: { merxel: { postMessage: () => {} } } };
});
afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
});

describe('the live picture', () => {
  it('streams once the embedding settled, paints only the newest frame, and stops when left', async () => {
    const embedding = deferred<number>();
    const invoke = answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => embedding.promise,
      start_stream: () => null,
      stop_stream: () => null,
    });
    renderWorkspace(7);
    await advance(0);
    expect(invoke.mock.calls.map(([cmd]) => cmd)).not.toContain('start_stream');
    embedding.resolve(9400);
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('start_stream', { accountId: 7, quality: 80, maxWidth: 4096, maxHeight: 4096 });
    expect(screen.getByText('取帧中…')).toBeInTheDocument();

    const shown: (string | null)[] = [];
    const img = picture()!;
    new MutationObserver(() => shown.push(img.getAttribute('src'))).observe(img, { attributes: true });
    act(() => {
      window[EVENT_FN]?.('mx-frame-7', 'AAA');
      window[EVENT_FN]?.('mx-frame-7', 'BBB');
      window[EVENT_FN]?.('mx-frame-8', 'CCC');
    });
    await advance(50);
    expect(shown).toEqual(['data:image/jpeg;base64,BBB']);
    expect(screen.queryByText('取帧中…')).not.toBeInTheDocument();
    expect(headerTime()).toBe(`测试平台 · ${formatClock(new Date())}`);

    fireEvent.click(button('返回店铺与环境'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('stop_stream', { accountId: 7 });
    act(() => window[EVENT_FN]?.('mx-frame-7', 'DDD'));
    await advance(50);
    expect(shown).toEqual(['data:image/jpeg;base64,BBB']);
  });

  it('shows what ended the stream, and 刷新画面 starts it again', async () => {
    const invoke = answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => 9400,
      start_stream: () => null,
      stop_stream: () => null,
    });
    renderWorkspace(7);
    await advance(0);
    act(() =>
      window[EVENT_FN]?.('mx-stream-error-7', { error: '浏览器环境错误: 没有可用的页面', code: 'browser.no_page' }),
    );
    expect(screen.getByText('浏览器环境错误: 没有可用的页面')).toBeInTheDocument();
    fireEvent.click(button('刷新画面'));
    await advance(0);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'start_stream')).toHaveLength(2);
    expect(screen.queryByText('浏览器环境错误: 没有可用的页面')).not.toBeInTheDocument();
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
      start_stream: () => null,
      stop_stream: () => null,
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
      start_stream: () => null,
      stop_stream: () => null,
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
    expect(called).not.toContain('start_stream');
  });

  it.each([
    ['no longer exists', () => [account({ id: 8 })]],
    [
      'cannot be looked up',
      () => {
        throw '存储错误: database is locked';
      },
    ],
  ])('leads back to the accounts view for an account that %s, without the mode controls', async (_case, list) => {
    const invoke = answerCommands({ list_accounts: list, list_platforms: () => [PLATFORM] });
    renderWorkspace(7);
    await advance(0);
    expect(screen.getByText('店铺环境', { selector: 'h1' })).toBeInTheDocument();
    expect(screen.getByText('找不到这个店铺')).toBeInTheDocument();
    expect(screen.queryByText('加载中…')).not.toBeInTheDocument();
    expect(screen.queryByText('切到有头')).not.toBeInTheDocument();
    expect(screen.queryByText('无头')).not.toBeInTheDocument();

    const backButtons = screen.getAllByText('返回店铺与环境', { selector: 'button *' });
    fireEvent.click(backButtons[backButtons.length - 1]!);
    expect(useUiStore.getState()).toMatchObject({ view: 'accounts', activeAccountId: null });
    expect(invoke.mock.calls.map(([cmd]) => cmd)).not.toContain('embed_browser');
  });

  it('says the embedding failed instead of 实时, and waits for the first picture with 取帧中…', async () => {
    let failEmbed = true;
    answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => {
        if (failEmbed) throw '浏览器环境错误: 找不到可用的浏览器';
        return 9400;
      },
      detach_browser: () => ({ pid: 1, port: 9500, url: 'http://127.0.0.1/' }),
      start_stream: () => null,
      stop_stream: () => null,
    });
    renderWorkspace(7);
    await advance(0);
    expect(screen.getByText('启动失败')).toBeInTheDocument();
    expect(screen.queryByText('实时')).not.toBeInTheDocument();
    expect(screen.getByText('无头实例没起来，可切到有头或稍后再试')).toBeInTheDocument();

    // 切回无头 from headed embeds again; once that works the picture area waits for a frame.
    failEmbed = false;
    fireEvent.click(button('切到有头'));
    await advance(0);
    fireEvent.click(button('切回无头'));
    await advance(0);
    expect(screen.getByText('实时')).toBeInTheDocument();
    expect(screen.getByText('取帧中…')).toBeInTheDocument();

    act(() => window[EVENT_FN]?.('mx-frame-7', 'AAA'));
    await advance(50);
    expect(picture()).toHaveAttribute('src', 'data:image/jpeg;base64,AAA');
    expect(screen.queryByText('取帧中…')).not.toBeInTheDocument();
  });

  it('keeps the switch off until the entry embedding settles, and takes no repeat while it switches', async () => {
    const embedding = deferred<number>();
    const detaching = deferred<{ pid: number; port: number; url: string }>();
    const invoke = answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      embed_browser: () => embedding.promise,
      detach_browser: () => detaching.promise,
      start_stream: () => null,
      stop_stream: () => null,
    });
    renderWorkspace(7);
    await advance(0);
    expect(button('切到有头')).toBeDisabled();
    fireEvent.click(button('切到有头'));
    await advance(0);
    expect(invoke.mock.calls.map(([cmd]) => cmd)).not.toContain('detach_browser');

    embedding.resolve(9400);
    await advance(0);
    expect(button('切到有头')).toBeEnabled();
    fireEvent.click(button('切到有头'));
    fireEvent.click(button('切到有头'));
    await advance(0);
    fireEvent.click(button('切到有头'));
    await advance(0);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'detach_browser')).toHaveLength(1);
    expect(button('切到有头')).toHaveClass('ant-btn-loading');

    detaching.resolve({ pid: 1, port: 9500, url: 'http://127.0.0.1/' });
    await advance(0);
    expect(screen.getByText('有头窗口')).toBeInTheDocument();
  });

  it('opens one login window however often the button is pressed while it opens', async () => {
    const opening = deferred<{ pid: number; port: number; url: string }>();
    const invoke = answerCommands({
      list_accounts: () => [account({ state: 'need_login' })],
      list_platforms: () => [PLATFORM],
      open_login_window: () => opening.promise,
    });
    renderWorkspace(7);
    await advance(0);
    fireEvent.click(button('打开登录窗口'));
    fireEvent.click(button('打开登录窗口'));
    await advance(0);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'open_login_window')).toHaveLength(1);
    opening.resolve({ pid: 1, port: 9500, url: 'http://127.0.0.1/' });
    await advance(0);
    fireEvent.click(button('打开登录窗口'));
    await advance(0);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'open_login_window')).toHaveLength(2);
  });

  it('leads to the accounts view when no account is active', async () => {
    answerCommands({});
    renderWorkspace(null);
    expect(screen.getByText('还没有选择店铺')).toBeInTheDocument();
    fireEvent.click(button('去店铺与环境'));
    expect(useUiStore.getState().view).toBe('accounts');
  });
});

describe('coming from the accounts view', () => {
  // The two views as the frame shows them: one at a time, one cache for both.
  function Views() {
    const view = useUiStore((s) => s.view);
    return <ViewOutlet view={view} />;
  }
  function renderViews() {
    useUiStore.setState({ view: 'accounts', activeAccountId: null });
    renderPage(
      <Providers>
        <Views />
      </Providers>,
    );
  }
  const count = (invoke: ReturnType<typeof answerCommands>, cmd: string) =>
    invoke.mock.calls.filter(([name]) => name === cmd).length;
  const RUNNING = {
    accountId: 7,
    pid: 4242,
    headless: true,
    parked: false,
    state: 'ready_headless' as const,
    processes: 5,
    rssBytes: 0,
    pssBytes: 0,
    cpuShare: null,
    dialog: null,
  };

  beforeEach(() => {
    // The window door, so native events can be delivered as the desktop window does.
    window.webkit = { messageHandlers: { merxel: { postMessage: () => {} } } };
  });
  afterEach(() => {
    delete window.webkit;
  });

  it('asks for the lists once for both views', async () => {
    const invoke = answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      list_shops: () => [],
      environment_usage: () => ({ environments: [] }),
      embed_browser: () => 9400,
      start_stream: () => null,
      stop_stream: () => null,
    });
    renderViews();
    await advance(0);
    fireEvent.click(button('打开环境'));
    await advance(0);
    expect(screen.getByText('抖店 账号 7', { selector: 'h1' })).toBeInTheDocument();
    expect(screen.getByText('实时')).toBeInTheDocument();
    expect(screen.getByText('测试平台 · —')).toBeInTheDocument();
    expect(count(invoke, 'list_accounts')).toBe(1);
    expect(count(invoke, 'list_platforms')).toBe(1);
  });

  it('shows a stop started in the accounts view as running in the workspace, and sends it once', async () => {
    const stopping = deferred<{ accountId: number; stopped: boolean }>();
    const invoke = answerCommands({
      list_accounts: () => [account()],
      list_platforms: () => [PLATFORM],
      list_shops: () => [],
      environment_usage: () => ({ environments: [RUNNING] }),
      stop_browser: () => stopping.promise,
      embed_browser: () => 9400,
      start_stream: () => null,
      stop_stream: () => null,
    });
    renderViews();
    await advance(0);
    const row = within(screen.getByText('抖店 账号 7', { selector: 'b' }).closest('tr')!);
    fireEvent.click(row.getByText('停止环境'));
    await advance(0);
    fireEvent.click(button('打开环境'));
    await advance(0);

    expect(button('停止环境')).toHaveClass('ant-btn-loading');
    fireEvent.click(button('停止环境'));
    await advance(0);
    expect(count(invoke, 'stop_browser')).toBe(1);

    stopping.resolve({ accountId: 7, stopped: true });
    await advance(0);
    expect(button('停止环境')).not.toHaveClass('ant-btn-loading');
  });

  it('waits for a reload in flight before choosing what to show, and embeds the account it shows signed in', async () => {
    let list: () => Account[] | Promise<Account[]> = () => [account({ state: 'need_login' })];
    const invoke = answerCommands({
      list_accounts: () => list(),
      list_platforms: () => [PLATFORM],
      list_shops: () => [],
      environment_usage: () => ({ environments: [] }),
      embed_browser: () => 9400,
      start_stream: () => null,
      stop_stream: () => null,
    });
    renderViews();
    await advance(0);
    expect(screen.getByText('继续登录')).toBeInTheDocument();

    // The sign-in finished meanwhile: the health news reloads the list, and the view is opened
    // before that answer is in, as after the wizard's save.
    const reloading = deferred<Account[]>();
    list = () => reloading.promise;
    act(() =>
      window[EVENT_FN]?.('mx-health', {
        accountId: 7,
        kind: 'back',
        recovery: true,
        state: 'normal',
        note: '已重新登录',
        at: '',
      }),
    );
    act(() => {
      useUiStore.setState({ view: 'workspace', activeAccountId: 7 });
    });
    await advance(0);
    expect(screen.getByText('加载中…')).toBeInTheDocument();
    expect(count(invoke, 'embed_browser')).toBe(0);

    reloading.resolve([account()]);
    await advance(0);
    expect(screen.queryByText('这个账号还没完成登录')).not.toBeInTheDocument();
    expect(count(invoke, 'embed_browser')).toBe(1);
  });
});
