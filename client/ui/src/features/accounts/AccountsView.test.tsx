import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Account, AccountState } from '../../api';
import { Providers } from '../../Providers';
import { useHealthStore } from '../../store/health';
import { useEnvironmentsStore } from '../../store/environments';
import { useUiStore } from '../../store/ui';
import { answerCommands, button, resetStores, segmentSelected } from '../../test/commands';
import { renderPage } from '../../test/render';
import { loadImage } from '../workspace/frameImage';
import { AccountsView } from './AccountsView';
import { batchSummary } from './rules';
import { account, advance, deferred, platform, shop } from './fixtures';

vi.mock('../../api/invoke');
vi.mock('../workspace/frameImage', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../workspace/frameImage')>()),
  loadImage: vi.fn(async () => true),
}));

const DOUDIAN = platform();
const TAOBAO = platform({
  id: 2,
  code: 'taobao',
  name: '淘宝',
  home_url: null,
  site_url: 'https://myseller.example.test',
});

function renderView() {
  useUiStore.setState({ view: 'accounts' });
  renderPage(
    <Providers>
      <AccountsView />
    </Providers>,
  );
}

const row = (label: string) => {
  const tr = screen.getByText(label, { selector: 'b' }).closest('tr');
  if (!tr) throw new Error(`no row for ${label}`);
  return within(tr);
};
const calls = (invoke: ReturnType<typeof answerCommands>, cmd: string) =>
  invoke.mock.calls.filter(([name]) => name === cmd);

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ now: new Date(2024, 5, 2, 9, 30, 0) });
  vi.mocked(loadImage).mockClear();
});
afterEach(() => vi.useRealTimers());

describe('the list mode', () => {
  it('offers 继续登录 for every state but normal, and the signed-in actions only when signed in', async () => {
    const states: AccountState[] = ['need_login', 'need_verify', 'failed', 'disabled'];
    const accounts = [
      ...states.map((state, i) => account({ id: 10 + i, label: `账号-${state}`, state })),
      account({ id: 20, label: '已登录无店', login_hint: '13800001234' }),
      account({ id: 21, label: '已登录有店', profile_path: null, last_login_at: null }),
    ];
    answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => accounts,
      list_shops: ({ accountId }) =>
        accountId === 21 ? [shop({ account_id: 21 }), shop({ id: 2, shop_name: '副店', is_primary: false })] : [],
    });
    renderView();
    await advance(0);

    const tags: Record<AccountState, string> = {
      need_login: '待登录',
      need_verify: '需验证',
      failed: '异常',
      disabled: '已停用',
      normal: '已登录',
    };
    for (const state of states) {
      const r = row(`账号-${state}`);
      expect(r.getByText('继续登录')).toBeInTheDocument();
      expect(r.queryByText('有头窗口')).not.toBeInTheDocument();
      expect(r.queryByText('确认店铺')).not.toBeInTheDocument();
      expect(r.getByText(tags[state])).toBeInTheDocument();
      expect(r.getByText('未确认')).toBeInTheDocument();
    }
    const bare = row('已登录无店');
    expect(bare.getByText('打开环境')).toBeInTheDocument();
    expect(bare.getByText('有头窗口')).toBeInTheDocument();
    expect(bare.getByText('确认店铺')).toBeInTheDocument();
    expect(bare.getByText('138****1234')).toBeInTheDocument();
    expect(bare.queryByText('13800001234')).not.toBeInTheDocument();
    expect(bare.getByText('acct-7')).toHaveClass('mono');

    const withShops = row('已登录有店');
    expect(withShops.queryByText('确认店铺')).not.toBeInTheDocument();
    expect(withShops.getByText('测试旗舰店').closest('.ant-tag')).toHaveClass('ant-tag-blue');
    expect(withShops.getByText('副店').closest('.ant-tag')).not.toHaveClass('ant-tag-blue');
    expect(withShops.getAllByText('—')).toHaveLength(2);
    // The stored local time, on the page's one clock.
    expect(bare.getByText('2024/06/02 10:11:12')).toHaveClass('mono');

    const strip = [...document.querySelectorAll('.mx-strip-cell')].map((c) => c.textContent);
    expect(strip).toEqual(['店铺账号6', '已登录2', '待登录2', '平台1']);
  });

  it('opens the workspace for the account and shows a failed headed switch in the alert', async () => {
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account()],
      list_shops: () => [shop()],
      detach_browser: () => {
        throw '浏览器环境错误: 找不到可用的浏览器';
      },
    });
    renderView();
    await advance(0);
    fireEvent.click(button('有头窗口'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('detach_browser', { accountId: 7 });
    expect(screen.getByText('浏览器环境错误: 找不到可用的浏览器')).toBeInTheDocument();

    fireEvent.click(button('打开环境'));
    expect(useUiStore.getState()).toMatchObject({ view: 'workspace', activeAccountId: 7 });
  });

  it('shows the loading error and clears it when a later reload succeeds', async () => {
    let fail = true;
    answerCommands({
      list_platforms: () => {
        if (fail) throw '数据库错误: database is locked';
        return [DOUDIAN];
      },
      list_accounts: () => [],
    });
    renderView();
    await advance(0);
    expect(screen.getByText('数据库错误: database is locked')).toBeInTheDocument();
    fail = false;
    await advance(10_000);
    expect(screen.queryByText('数据库错误: database is locked')).not.toBeInTheDocument();
    expect(screen.getByText('还没有账号')).toBeInTheDocument();
    expect(button('批量启动环境')).toBeDisabled();
  });

  it('shows the loading placeholder only until the first answer, not on every reload', async () => {
    answerCommands({ list_platforms: () => [DOUDIAN], list_accounts: () => [] });
    renderView();
    expect(document.querySelector('.ant-card-loading')).not.toBeNull();
    await advance(0);
    expect(screen.getByText('还没有账号')).toBeInTheDocument();

    // The next reload hangs: the card keeps showing the last answer meanwhile.
    const slow = deferred<never[]>();
    const invoke = answerCommands({ list_platforms: () => [DOUDIAN], list_accounts: () => slow.promise });
    await advance(10_000);
    expect(calls(invoke, 'list_accounts')).toHaveLength(1);
    expect(document.querySelector('.ant-card-loading')).toBeNull();
    expect(screen.getByText('还没有账号')).toBeInTheDocument();
  });

  it('opens one headed window per account however often 有头窗口 is pressed while it opens', async () => {
    const detaching = deferred<{ pid: number; port: number; url: string }>();
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account()],
      list_shops: () => [shop()],
      detach_browser: () => detaching.promise,
    });
    renderView();
    await advance(0);
    fireEvent.click(button('有头窗口'));
    fireEvent.click(button('有头窗口'));
    await advance(0);
    expect(button('有头窗口')).toHaveClass('ant-btn-loading');
    fireEvent.click(button('有头窗口'));
    await advance(0);
    expect(calls(invoke, 'detach_browser')).toHaveLength(1);

    detaching.resolve({ pid: 1, port: 9500, url: 'http://127.0.0.1/' });
    await advance(0);
    expect(button('有头窗口')).not.toHaveClass('ant-btn-loading');
  });
});

describe('the batch start', () => {
  const states: AccountState[] = ['need_login', 'need_verify', 'failed', 'disabled'];

  it('starts only signed-in environments in turn, reports failures and skips, and keeps the message across reloads', async () => {
    const order: number[] = [];
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [
        account({ id: 3, label: '甲' }),
        ...states.map((state, i) => account({ id: 10 + i, label: `账号-${state}`, state })),
        account({ id: 4, label: '乙' }),
        account({ id: 5, label: '丙' }),
      ],
      list_shops: () => [],
      embed_browser: ({ accountId }) => {
        order.push(accountId as number);
        if (accountId === 4) throw '账号缺少隔离环境目录';
        return 9400;
      },
    });
    renderView();
    await advance(0);
    const loadsBefore = calls(invoke, 'list_accounts').length;

    fireEvent.click(button('批量启动环境'));
    await advance(0);
    expect(order).toEqual([3, 4, 5]);
    const message = '有 1 个环境没起来，可在列表里点该账号的「打开环境」重试；跳过 4 个未登录的账号';
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(calls(invoke, 'list_accounts').length).toBe(loadsBefore + 1);

    await advance(10_000);
    expect(screen.getByText(message)).toBeInTheDocument();
  });

  it('runs as a visible queue at the set concurrency, names the skipped, and cancels what has not begun', async () => {
    const begun: number[] = [];
    const starts: ReturnType<typeof deferred<number>>[] = [];
    answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [
        ...[3, 4, 5, 6].map((id) => account({ id, label: `店-${id}` })),
        account({ id: 10, label: '还没登录的', state: 'need_login' }),
      ],
      list_shops: () => [],
      get_settings: () => ({ settings: [{ key: 'start_concurrency', value: 2, default: 1, min: 1, max: 8 }] }),
      environment_usage: () => ({ environments: [] }),
      embed_browser: ({ accountId }) => {
        begun.push(accountId as number);
        const start = deferred<number>();
        starts.push(start);
        return start.promise;
      },
    });
    renderView();
    await advance(0);

    fireEvent.click(button('批量启动环境'));
    await advance(0);
    expect(begun).toEqual([3, 4]);
    expect(screen.getByText('0 / 4')).toBeInTheDocument();
    expect(screen.getByText('未登录，已跳过：还没登录的（待登录）')).toBeInTheDocument();

    starts[0]!.resolve(9400);
    await advance(0);
    expect(begun).toEqual([3, 4, 5]);
    fireEvent.click(button('取消未开始的'));
    starts[1]!.reject('浏览器启动后立即退出');
    starts[2]!.resolve(9402);
    await advance(0);
    expect(begun).toEqual([3, 4, 5]);
    expect(screen.getByText('4 / 4')).toBeInTheDocument();
    expect(screen.getByText('已取消')).toBeInTheDocument();
    expect(
      screen.getByText(
        '有 1 个环境没起来，可在列表里点该账号的「打开环境」重试；跳过 1 个未登录的账号，取消 1 个未开始的',
      ),
    ).toBeInTheDocument();
  });

  it('is off while no account is signed in', async () => {
    answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => states.map((state, i) => account({ id: 10 + i, state })),
      list_shops: () => [],
    });
    renderView();
    await advance(0);
    expect(button('批量启动环境')).toBeDisabled();
  });

  it.each([
    [
      { started: 2, failed: 0, skipped: 0 },
      { error: null, note: '已启动 2 个环境' },
    ],
    [
      { started: 1, failed: 0, skipped: 3 },
      { error: null, note: '已启动 1 个环境，跳过 3 个未登录的账号' },
    ],
    [
      { started: 0, failed: 2, skipped: 0 },
      { error: '有 2 个环境没起来，可在列表里点该账号的「打开环境」重试', note: null },
    ],
  ])('sums up %j', (outcome, shown) => {
    expect(batchSummary(outcome)).toEqual(shown);
  });
});

describe('the preview wall', () => {
  function signedIn(state: { account: Account }) {
    return {
      list_platforms: () => [DOUDIAN, TAOBAO],
      list_accounts: () => [state.account],
      list_shops: () => [],
    };
  }

  it('groups by platform and polls each signed-in card 4000 ms after every completed snapshot', async () => {
    const frames: ReturnType<typeof deferred<string>>[] = [];
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN, TAOBAO],
      list_accounts: () => [account({ id: 5, platform_id: 2, label: '淘宝号' }), account({ state: 'need_login' })],
      list_shops: () => [],
      browser_frame: () => {
        const d = deferred<string>();
        frames.push(d);
        return d.promise;
      },
    });
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    expect(segmentSelected('预览')).toBe(true);

    const heads = [...document.querySelectorAll('.mx-preview-group-head')].map((h) => h.textContent);
    expect(heads).toEqual([`抖店1 个环境${DOUDIAN.home_url}`, `淘宝1 个环境${TAOBAO.site_url}`]);
    expect(screen.getByText('环境还没有登录')).toBeInTheDocument();
    expect(screen.getByText('取帧中…')).toBeInTheDocument();

    // Only the signed-in account is pictured, at once.
    expect(frames).toHaveLength(1);
    expect(invoke).toHaveBeenCalledWith('browser_frame', { accountId: 5, quality: 45, scale: 0.45 });
    await advance(8000);
    expect(frames).toHaveLength(1);
    frames[0]!.resolve('QUJD');
    await advance(0);
    expect(screen.getByAltText('淘宝号 预览')).toHaveAttribute('src', 'data:image/jpeg;base64,QUJD');
    expect(screen.getByText('09:30:08')).toBeInTheDocument();

    await advance(3999);
    expect(frames).toHaveLength(1);
    await advance(1);
    expect(frames).toHaveLength(2);

    // The same picture again is not decoded, and its time stays.
    frames[1]!.resolve('QUJD');
    await advance(0);
    expect(loadImage).toHaveBeenCalledTimes(1);
    expect(screen.getByText('09:30:08')).toBeInTheDocument();
  });

  it('shows 环境未启动 once the first snapshot fails, and keeps an accepted picture after later failures', async () => {
    let answer: () => string = () => {
      throw '环境尚未启动';
    };
    answerCommands({ ...signedIn({ account: account({ debug_port: null }) }), browser_frame: () => answer() });
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    expect(screen.getByText('环境未启动')).toBeInTheDocument();
    fireEvent.click(button('启动并打开'));
    expect(useUiStore.getState()).toMatchObject({ view: 'workspace', activeAccountId: 7 });

    answer = () => 'QUJD';
    await advance(4000);
    expect(screen.getByAltText('抖店 账号 7 预览')).toBeInTheDocument();
    answer = () => {
      throw '浏览器环境错误: 没有可用的页面';
    };
    await advance(4000);
    expect(screen.getByAltText('抖店 账号 7 预览')).toBeInTheDocument();
    expect(screen.queryByText('环境未启动')).not.toBeInTheDocument();
  });

  it('stops polling a card whose account leaves the signed-in state, and resumes when it returns', async () => {
    const state = { account: account() };
    const invoke = answerCommands({ ...signedIn(state), browser_frame: () => 'QUJD' });
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    await advance(8000);
    expect(calls(invoke, 'browser_frame')).toHaveLength(3);

    state.account = account({ state: 'need_verify' });
    await advance(2000); // the ten-second reload
    const stopped = calls(invoke, 'browser_frame').length;
    await advance(20_000);
    expect(calls(invoke, 'browser_frame')).toHaveLength(stopped);
    expect(screen.getByText('环境还没有登录')).toBeInTheDocument();

    state.account = account();
    await advance(10_000);
    expect(calls(invoke, 'browser_frame').length).toBeGreaterThan(stopped);
  });

  it('masks the login hint, opens by keyboard and opens one login window per press run', async () => {
    const opening = deferred<{ pid: number; port: number; url: string }>();
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [
        account({ id: 5, label: '在线号', login_hint: '13800000000' }),
        account({ id: 6, label: '待登录号', state: 'need_login', login_hint: 'shopowner' }),
      ],
      list_shops: () => [],
      browser_frame: () => new Promise(() => {}),
      open_login_window: () => opening.promise,
    });
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    expect(screen.getByText('抖店 · 138****0000')).toBeInTheDocument();
    expect(screen.getByText('抖店 · s***r')).toBeInTheDocument();

    fireEvent.click(button('打开登录窗口'));
    fireEvent.click(button('打开登录窗口'));
    await advance(0);
    expect(calls(invoke, 'open_login_window')).toHaveLength(1);
    opening.resolve({ pid: 1, port: 9500, url: 'http://127.0.0.1/' });
    await advance(0);

    const picture = screen.getByRole('button', { name: '打开 在线号' });
    expect(picture).toHaveAttribute('tabindex', '0');
    fireEvent.keyDown(picture, { key: 'Enter' });
    expect(useUiStore.getState()).toMatchObject({ view: 'workspace', activeAccountId: 5 });
  });

  it('reports a failed login window in the view alert', async () => {
    answerCommands({
      ...signedIn({ account: account({ state: 'need_login' }) }),
      open_login_window: () => {
        throw '账号缺少隔离环境目录';
      },
    });
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    fireEvent.click(button('打开登录窗口'));
    await advance(0);
    expect(screen.getByText('账号缺少隔离环境目录', { selector: '.ant-alert-message' })).toBeInTheDocument();
  });
});

describe('a lost sign-in', () => {
  it('is marked 掉线 in the list and on the card, and 重新登录 opens the window and watches the sign-in', async () => {
    let signedIn = false;
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account({ state: 'need_login' }), account({ id: 8, label: '好的号' })],
      list_shops: () => [shop()],
      open_login_window: () => ({ pid: 1, port: 9222, url: 'https://fxg.example.test/home' }),
      login_status: () => ({ running: true, port: 9222, logged_in: signedIn, pages: [], note: '' }),
      browser_frame: () => '',
    });
    useHealthStore.setState({
      marks: {
        7: {
          accountId: 7,
          kind: 'dropped',
          recovery: false,
          state: 'need_login',
          note: '平台已退出登录，需重新登录',
          at: '',
        },
      },
    });
    renderView();
    await advance(0);
    expect(row(account().label).getByText('掉线')).toBeInTheDocument();
    expect(row('好的号').queryByText('掉线')).not.toBeInTheDocument();

    fireEvent.click(row(account().label).getByText('重新登录'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('open_login_window', { accountId: 7 });
    expect(calls(invoke, 'login_status')).toHaveLength(1);
    await advance(2000);
    expect(calls(invoke, 'login_status')).toHaveLength(2);
    signedIn = true;
    await advance(2000);
    expect(screen.getByText('回到后台运行')).toBeInTheDocument();

    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    expect(screen.getAllByText('掉线').length).toBeGreaterThan(0);
  });
});

describe('the confirm-shop dialog', () => {
  it('probes on opening, pre-fills the login hint, and saves trimmed values', async () => {
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account({ login_hint: 'alice@example.com' })],
      list_shops: () => [],
      probe_identity: () => ({
        title: '店铺后台',
        url: 'https://fxg.example.test/ffa/mshop/homepage/index',
        candidates: ['测试小店', '另一家店'],
        source: 'dom',
      }),
      finish_login: () => shop(),
    });
    renderView();
    await advance(0);
    fireEvent.click(button('确认店铺'));
    await advance(0);

    expect(screen.getByText('确认店铺 · 抖店 账号 7')).toBeInTheDocument();
    expect(invoke).toHaveBeenCalledWith('probe_identity', { accountId: 7 });
    const name = screen.getByLabelText('店铺名（必填）');
    expect(name).toHaveValue('测试小店');
    // Masked until the user edits it; the store gets the whole value back.
    const hint = screen.getByLabelText('登录手机号（选填，只用于区分账号，界面显示会脱敏）');
    expect(hint).toHaveValue('a***@example.com');
    fireEvent.focus(hint);
    expect(hint).toHaveValue('alice@example.com');
    fireEvent.blur(hint);
    expect(hint).toHaveValue('a***@example.com');
    expect(screen.getByText('https://fxg.example.test/ffa/mshop/homepage/index')).toHaveClass('mono');

    fireEvent.click(screen.getByText('另一家店'));
    expect(name).toHaveValue('另一家店');
    fireEvent.keyDown(screen.getByText('测试小店'), { key: 'Enter' });
    expect(name).toHaveValue('测试小店');
    fireEvent.click(screen.getByText('另一家店'));
    expect(screen.getByText('另一家店').closest('.ant-tag')).toHaveClass('ant-tag-blue');

    fireEvent.change(name, { target: { value: '   ' } });
    expect(button('保存店铺信息')).toBeDisabled();
    fireEvent.change(name, { target: { value: '  新名字小店 ' } });
    expect(button('保存店铺信息')).toBeEnabled();

    const loads = calls(invoke, 'list_accounts').length;
    fireEvent.click(button('保存店铺信息'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('finish_login', {
      accountId: 7,
      shopName: '新名字小店',
      platformShopId: null,
      externalUserId: null,
      loginHint: 'alice@example.com',
    });
    expect(calls(invoke, 'list_accounts').length).toBe(loads + 1);
  });
});

describe('environment cost and stop', () => {
  const MIB = 1024 * 1024;
  const running = {
    accountId: 7,
    pid: 4242,
    headless: false,
    parked: false,
    state: 'ready_headed' as const,
    processes: 5,
    rssBytes: 900 * MIB,
    pssBytes: 1536 * MIB,
    cpuShare: null,
    dialog: null,
  };

  it('shows what a running environment costs and stops it with 停止环境', async () => {
    let usage = [running];
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account({ id: 7, label: '甲' }), account({ id: 8, label: '乙' })],
      list_shops: () => [],
      environment_usage: () => ({ environments: usage }),
      stop_browser: ({ accountId }) => {
        usage = [];
        return { accountId, stopped: true };
      },
    });
    renderView();
    await advance(0);

    expect(row('甲').getByText('运行中 · 有头')).toBeInTheDocument();
    expect(row('甲').getByText('内存 1.5 GB · CPU —')).toBeInTheDocument();
    expect(row('乙').getByText('未启动')).toBeInTheDocument();
    expect(row('乙').queryByText('停止环境')).not.toBeInTheDocument();

    fireEvent.click(row('甲').getByText('停止环境'));
    await advance(0);
    expect(calls(invoke, 'stop_browser')).toEqual([['stop_browser', { accountId: 7 }]]);
    expect(row('甲').getByText('未启动')).toBeInTheDocument();
  });

  it('says on the card why the budget stopped an environment, and offers 启动并打开', async () => {
    answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account({ id: 7, label: '甲' })],
      list_shops: () => [],
      browser_frame: () => {
        throw '环境尚未启动';
      },
      environment_usage: () => ({ environments: [] }),
    });
    useEnvironmentsStore.getState().stopped({
      accountId: 7,
      state: 'stopped',
      reason: 'memory_budget',
      totalPssBytes: 900 * MIB,
      budgetBytes: 512 * MIB,
    });
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    expect(screen.getByText('内存超出预算，已自动停止（合计 900 MB，预算 512 MB）')).toBeInTheDocument();
    fireEvent.click(button('启动并打开'));
    expect(useUiStore.getState()).toMatchObject({ view: 'workspace', activeAccountId: 7 });
  });
});

describe('the exit proxy', () => {
  const STORED = {
    scheme: 'http' as const,
    host: '10.0.0.7',
    port: 3128,
    username: 'alice',
    has_password: true,
    password_place: 'keychain' as const,
  };

  it('shows the exit, checks the stored proxy with its stored password and saves without sending one', async () => {
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account({ proxy: STORED }), account({ id: 8, label: '直连账号' })],
      list_shops: () => [shop()],
      check_proxy: () => ({ exit_address: '203.0.113.9', latency_ms: 42 }),
      set_account_proxy: () => account({ proxy: STORED }),
    });
    renderView();
    await advance(0);
    expect(row('抖店 账号 7').getByText('http://10.0.0.7:3128')).toBeInTheDocument();
    expect(row('直连账号').getByText('本机出口')).toBeInTheDocument();

    fireEvent.click(row('抖店 账号 7').getByText('代理'));
    await advance(0);
    expect(screen.getByLabelText('地址')).toHaveValue('10.0.0.7');
    expect(screen.getByLabelText('密码')).toHaveAttribute('placeholder', '已保存，留空则不变');

    fireEvent.click(button('检测出口'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('check_proxy', { accountId: 7 });
    expect(screen.getByText('出口地址 203.0.113.9 · 42 ms')).toBeInTheDocument();

    fireEvent.change(screen.getByLabelText('端口'), { target: { value: '8080' } });
    fireEvent.click(button('检测出口'));
    await advance(0);
    expect(invoke).toHaveBeenLastCalledWith('check_proxy', {
      proxy: { scheme: 'http', host: '10.0.0.7', port: 8080, username: 'alice' },
    });

    fireEvent.click(button('保存'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('set_account_proxy', {
      accountId: 7,
      proxy: { scheme: 'http', host: '10.0.0.7', port: 8080, username: 'alice' },
    });
  });

  it('shows the refusal of a bad proxy in the dialog and removes a proxy on request', async () => {
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => [account({ proxy: STORED })],
      list_shops: () => [shop()],
      set_account_proxy: ({ proxy }) => {
        if (proxy !== null) throw '代理或出口错误: SOCKS5 代理不支持用户名和密码';
        return account();
      },
    });
    renderView();
    await advance(0);
    fireEvent.click(row('抖店 账号 7').getByText('代理'));
    await advance(0);
    fireEvent.click(button('保存'));
    await advance(0);
    expect(screen.getByText('代理或出口错误: SOCKS5 代理不支持用户名和密码')).toBeInTheDocument();

    fireEvent.click(button('移除代理'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('set_account_proxy', { accountId: 7, proxy: null });
  });
});

describe('批量设置代理', () => {
  it('gives the ticked accounts their lines in list order and shows what became of each line', async () => {
    const accounts = [
      account({ id: 1, label: '一号' }),
      account({ id: 2, label: '二号' }),
      account({ id: 3, label: '三号' }),
    ];
    const invoke = answerCommands({
      list_platforms: () => [DOUDIAN],
      list_accounts: () => accounts,
      list_shops: () => [],
      browser_frame: () => 'AAAA',
      set_account_proxy: ({ accountId, proxy }) => {
        if ((proxy as { scheme: string }).scheme === 'socks5') throw '代理或出口错误: SOCKS5 代理不支持用户名和密码';
        return accounts.find((a) => a.id === accountId);
      },
    });
    renderView();
    await advance(0);
    expect(button('批量设置代理')).toBeDisabled();
    // Ticked last to first; the lines still follow the list's order.
    fireEvent.click(row('三号').getByRole('checkbox'));
    fireEvent.click(row('一号').getByRole('checkbox'));
    await advance(0);
    fireEvent.click(button('批量设置代理'));
    await advance(0);
    fireEvent.change(screen.getByLabelText('代理列表'), {
      target: { value: 'socks5://u:p@10.0.0.1:1080\nhttp://alice:pw@10.0.0.2:3128\nnot a proxy' },
    });
    fireEvent.click(button('应用到选中的账号'));
    await advance(0);

    expect(calls(invoke, 'set_account_proxy').map(([, a]) => a)).toEqual([
      { accountId: 1, proxy: { scheme: 'socks5', host: '10.0.0.1', port: 1080, username: 'u', password: 'p' } },
      { accountId: 3, proxy: { scheme: 'http', host: '10.0.0.2', port: 3128, username: 'alice', password: 'pw' } },
    ]);
    expect(screen.getByText('1 行已设置，2 行有错')).toBeInTheDocument();
    expect(screen.getByText('代理或出口错误: SOCKS5 代理不支持用户名和密码')).toBeInTheDocument();
    expect(screen.getByText('http://10.0.0.2:3128')).toBeInTheDocument();
    expect(screen.getByText(/没有对应的账号/)).toBeInTheDocument();
  });
});
