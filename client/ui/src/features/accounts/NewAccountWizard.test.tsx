import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Account, LoginStatus, Platform } from '../../api';
import { Providers } from '../../Providers';
import { useUiStore } from '../../store/ui';
import { answerCommands, button, resetStores, type Handler } from '../../test/commands';
import { renderPage } from '../../test/render';
import { AccountsView } from './AccountsView';
import { account, advance, platform } from './fixtures';

vi.mock('../../api/invoke');

const TAOBAO = platform({
  id: 2,
  code: 'taobao',
  name: '淘宝',
  login_url: null,
  site_url: 'https://myseller.example.test',
});
const DOUDIAN = platform({ id: 1, code: 'doudian', name: '抖店' });
const SUPPLY = platform({
  id: 3,
  code: '1688',
  name: '1688',
  kind: 'supply',
  login_url: 'https://work.example.test/login',
});

const WAITING: LoginStatus = {
  running: true,
  port: 9333,
  logged_in: false,
  pages: [{ url: 'https://fxg.example.test/login/common', title: '', ws: 'ws://127.0.0.1:9333/devtools/page/1' }],
  note: '仍在登录页',
};
const BACKEND: LoginStatus = {
  ...WAITING,
  logged_in: true,
  pages: [{ url: 'https://fxg.example.test/ffa/home', title: '店铺后台', ws: null }],
  note: '已进入后台页面',
};
const PROBE = {
  title: '店铺后台',
  url: 'https://fxg.example.test/ffa/home',
  candidates: ['测试小店', '测试'],
  source: 'dom',
};

/** The commands a whole wizard run needs; tests replace the ones they look at. */
function wizardCommands(platforms: Platform[], overrides: Partial<Record<string, Handler>> = {}) {
  let created = 0;
  return answerCommands({
    list_platforms: () => platforms,
    list_accounts: () => [],
    list_shops: () => [],
    create_account: ({ platformId }): Account =>
      account({ id: 40 + ++created, platform_id: platformId as number, state: 'need_login', label: `账号 ${created}` }),
    open_login_window: () => ({ pid: 4242, port: 9333, url: 'https://fxg.example.test/login/common' }),
    login_status: () => WAITING,
    probe_identity: () => PROBE,
    finish_login: () => null,
    ...overrides,
  });
}

async function openWizard() {
  useUiStore.setState({ view: 'accounts' });
  renderPage(
    <Providers>
      <AccountsView />
    </Providers>,
  );
  await advance(0);
  fireEvent.click(button('新建账号'));
  await advance(0);
}

const checked = (name: string) =>
  screen
    .getByText(name, { selector: '.mx-platform-name' })
    .closest('label')
    ?.classList.contains('ant-radio-wrapper-checked');
const count = (invoke: ReturnType<typeof answerCommands>, cmd: string) =>
  invoke.mock.calls.filter(([name]) => name === cmd).length;
const shopName = () => screen.getByLabelText('店铺名（必填）');

beforeEach(() => {
  resetStores();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('choosing the platform', () => {
  it.each<[string, Platform[], string | null]>([
    ['Doudian wherever it is listed', [TAOBAO, DOUDIAN, SUPPLY], '抖店'],
    ['the first platform without Doudian', [TAOBAO, SUPPLY], '淘宝'],
    ['nothing when there is no platform', [], null],
  ])('preselects %s', async (_case, platforms, expected) => {
    wizardCommands(platforms);
    await openWizard();
    if (expected === null) {
      expect(button('创建环境并启动登录')).toBeDisabled();
    } else {
      expect(checked(expected)).toBe(true);
      expect(button('创建环境并启动登录')).toBeEnabled();
    }
  });

  it('shows the platforms the view has read without asking again, and says when they cannot be read', async () => {
    const invoke = wizardCommands([TAOBAO, DOUDIAN]);
    await openWizard();
    expect(checked('抖店')).toBe(true);
    expect(count(invoke, 'list_platforms')).toBe(1);

    cleanup();
    resetStores();
    wizardCommands([], {
      list_platforms: () => {
        throw '存储错误: database is locked';
      },
    });
    await openWizard();
    expect(within(screen.getByRole('dialog')).getByText('存储错误: database is locked')).toBeInTheDocument();
  });

  it('lists each platform with its kind and sign-in address', async () => {
    wizardCommands([DOUDIAN, TAOBAO, SUPPLY]);
    await openWizard();
    expect(screen.getAllByText('店铺端')).toHaveLength(2);
    expect(screen.getByText('供货端')).toBeInTheDocument();
    expect(screen.getByText(DOUDIAN.login_url!)).toHaveClass('mono');
    expect(screen.getByText(TAOBAO.site_url)).toHaveClass('mono');
  });
});

describe('creating and opening', () => {
  it('reuses the created account when opening the window is tried again', async () => {
    let opens = 0;
    const invoke = wizardCommands([DOUDIAN], {
      open_login_window: () => {
        opens += 1;
        if (opens === 1 || opens === 3) throw '浏览器环境错误: 没有可用的端口';
        return { pid: 4242, port: 9333 + opens, url: DOUDIAN.login_url };
      },
    });
    await openWizard();

    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(screen.getByText('浏览器环境错误: 没有可用的端口')).toBeInTheDocument();
    expect(screen.getByText('创建环境并启动登录')).toBeInTheDocument();

    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(screen.getByText('9335')).toBeInTheDocument();
    expect(screen.queryByText('浏览器环境错误: 没有可用的端口')).not.toBeInTheDocument();

    fireEvent.click(button('重新打开登录窗口'));
    await advance(0);
    expect(screen.getByText('浏览器环境错误: 没有可用的端口')).toBeInTheDocument();
    expect(button('我已完成登录')).toBeInTheDocument();
    fireEvent.click(button('重新打开登录窗口'));
    await advance(0);
    expect(screen.getByText('9337')).toBeInTheDocument();

    expect(count(invoke, 'create_account')).toBe(1);
    expect(invoke.mock.calls.filter(([c]) => c === 'open_login_window').map(([, a]) => a)).toEqual(
      Array(4).fill({ accountId: 41 }),
    );
  });

  it('creates one account and opens one window for a double click', async () => {
    let answer!: (value: unknown) => void;
    const invoke = wizardCommands([DOUDIAN], {
      open_login_window: () =>
        new Promise((resolve) => {
          answer = resolve;
        }),
    });
    await openWizard();
    fireEvent.click(button('创建环境并启动登录'));
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    answer({ pid: 4242, port: 9333, url: DOUDIAN.login_url });
    await advance(0);
    expect(count(invoke, 'create_account')).toBe(1);
    expect(count(invoke, 'open_login_window')).toBe(1);
    expect(button('我已完成登录')).toBeInTheDocument();
  });

  it('creates a new account when another platform is chosen after a failed open', async () => {
    let opens = 0;
    const invoke = wizardCommands([DOUDIAN, TAOBAO], {
      open_login_window: () => {
        if (++opens === 1) throw '浏览器环境错误: 启动失败';
        return { pid: 1, port: 9333, url: '' };
      },
    });
    await openWizard();
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    fireEvent.click(screen.getByText('淘宝'));
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('create_account', { platformId: 2, label: null });
    expect(invoke).toHaveBeenLastCalledWith('login_status', { accountId: 42 });
  });
});

describe('the exit step', () => {
  const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

  it('checks the exit and stores the proxy before the login window opens', async () => {
    const order: string[] = [];
    const invoke = wizardCommands([DOUDIAN], {
      check_proxy: () => ({ exit_address: '203.0.113.9', latency_ms: 42 }),
      set_account_proxy: ({ accountId }) => {
        order.push('set_account_proxy');
        return account({ id: accountId as number, state: 'need_login' });
      },
      open_login_window: () => {
        order.push('open_login_window');
        return { pid: 4242, port: 9333, url: DOUDIAN.login_url };
      },
    });
    await openWizard();
    fireEvent.click(button('设置出口代理'));
    await advance(0);
    expect(button('检测出口')).toBeDisabled();
    type('地址', '10.0.0.7');
    expect(button('创建环境并启动登录')).toBeDisabled();
    type('端口', '3128');
    type('用户名', 'alice');
    type('密码', 'pw');
    await advance(0);

    fireEvent.click(button('检测出口'));
    await advance(0);
    expect(screen.getByText('出口地址 203.0.113.9 · 42 ms')).toBeInTheDocument();
    expect(invoke).toHaveBeenCalledWith('check_proxy', {
      proxy: { scheme: 'http', host: '10.0.0.7', port: 3128, username: 'alice', password: 'pw' },
    });
    expect(count(invoke, 'create_account')).toBe(0);

    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('set_account_proxy', {
      accountId: 41,
      proxy: { scheme: 'http', host: '10.0.0.7', port: 3128, username: 'alice', password: 'pw' },
    });
    expect(order).toEqual(['set_account_proxy', 'open_login_window']);
    expect(button('我已完成登录')).toBeInTheDocument();
  });

  it('opens no window when the proxy is refused, and leaves out an empty step', async () => {
    const invoke = wizardCommands([DOUDIAN], {
      set_account_proxy: () => {
        throw '代理或出口错误: SOCKS5 代理不支持用户名和密码';
      },
    });
    await openWizard();
    fireEvent.click(button('设置出口代理'));
    await advance(0);
    type('地址', 'proxy.example');
    type('端口', '1080');
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(screen.getByText('代理或出口错误: SOCKS5 代理不支持用户名和密码')).toBeInTheDocument();
    expect(count(invoke, 'open_login_window')).toBe(0);

    // Cleared again, the account keeps the machine's own exit and the window opens.
    type('地址', '');
    fireEvent.change(screen.getByLabelText('端口'), { target: { value: '' } });
    await advance(0);
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(count(invoke, 'create_account')).toBe(1);
    expect(count(invoke, 'set_account_proxy')).toBe(1);
    expect(count(invoke, 'open_login_window')).toBe(1);
  });
});

describe('the sign-in step', () => {
  it('polls the login state 2000 ms after each answer, only while the step is shown', async () => {
    let state = WAITING;
    const invoke = wizardCommands([DOUDIAN], { login_status: () => state });
    await openWizard();
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);

    expect(count(invoke, 'login_status')).toBe(1);
    expect(screen.getByText('请在刚打开的浏览器窗口里完成登录（扫码 / 手机验证码均可）')).toBeInTheDocument();
    expect(screen.getByText('仍在登录页')).toBeInTheDocument();
    expect(screen.getByText('未命名')).toBeInTheDocument();
    await advance(1999);
    expect(count(invoke, 'login_status')).toBe(1);
    state = BACKEND;
    await advance(1);
    expect(count(invoke, 'login_status')).toBe(2);
    expect(screen.getByText('已进入后台页面，可以继续下一步')).toBeInTheDocument();
    expect(screen.getByText('店铺后台')).toBeInTheDocument();

    fireEvent.click(button('我已完成登录'));
    await advance(10_000);
    expect(count(invoke, 'login_status')).toBe(2);

    fireEvent.click(button('上一步'));
    await advance(0);
    expect(count(invoke, 'login_status')).toBe(3);
  });

  it('waits for the browser while no page is listed, and ignores failed polls', async () => {
    let fail = true;
    wizardCommands([DOUDIAN], {
      login_status: () => {
        if (fail) throw '数据库错误: busy';
        return WAITING;
      },
    });
    await openWizard();
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(screen.getByText('等待浏览器启动…')).toBeInTheDocument();
    expect(screen.getByText('/data/profiles/acct-7')).toHaveClass('mono');
    expect(screen.queryByText('数据库错误: busy')).not.toBeInTheDocument();
    fail = false;
    await advance(2000);
    expect(screen.getByText('仍在登录页')).toBeInTheDocument();
  });
});

describe('confirming the shop', () => {
  async function reachStepThree(invokeOverrides: Partial<Record<string, Handler>> = {}) {
    const invoke = wizardCommands([DOUDIAN], invokeOverrides);
    await openWizard();
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    fireEvent.click(button('我已完成登录'));
    await advance(0);
    return invoke;
  }

  it('fills the first candidate, but keeps a name the user typed when probing again', async () => {
    const invoke = await reachStepThree();
    expect(shopName()).toHaveValue('测试小店');

    fireEvent.change(shopName(), { target: { value: '我的小铺' } });
    fireEvent.click(button('上一步'));
    await advance(0);
    fireEvent.click(button('我已完成登录'));
    await advance(0);
    expect(count(invoke, 'probe_identity')).toBe(2);
    expect(shopName()).toHaveValue('我的小铺');

    fireEvent.click(button('重新探测'));
    await advance(0);
    expect(shopName()).toHaveValue('我的小铺');
    fireEvent.click(screen.getByText('测试', { selector: '.ant-tag' }));
    expect(shopName()).toHaveValue('测试');
  });

  it('keeps 完成并保存 disabled for a blank name and saves trimmed values with blanks as null', async () => {
    const invoke = await reachStepThree({ probe_identity: () => ({ ...PROBE, candidates: [] }) });
    expect(shopName()).toHaveValue('');
    expect(button('完成并保存')).toBeDisabled();
    fireEvent.change(shopName(), { target: { value: '  \u3000 ' } });
    expect(button('完成并保存')).toBeDisabled();

    fireEvent.change(shopName(), { target: { value: ' 我的小铺 ' } });
    fireEvent.change(screen.getByLabelText('平台店铺 ID（选填）'), { target: { value: '   ' } });
    fireEvent.change(screen.getByLabelText('登录手机号（选填，只用于区分账号，界面显示会脱敏）'), {
      target: { value: ' 187****52 ' },
    });
    fireEvent.click(button('完成并保存'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('finish_login', {
      accountId: 41,
      shopName: '我的小铺',
      platformShopId: null,
      externalUserId: null,
      loginHint: '187****52',
    });
    expect(useUiStore.getState()).toMatchObject({ view: 'workspace', activeAccountId: 41 });
  });

  it('shows a failed probe in the dialog', async () => {
    await reachStepThree({
      probe_identity: () => {
        throw '浏览器环境错误: 探测未返回结果';
      },
    });
    expect(screen.getByText('浏览器环境错误: 探测未返回结果')).toBeInTheDocument();
    expect(button('完成并保存')).toBeDisabled();
  });
});

describe('closing the wizard', () => {
  it('resets everything but the platform list and choice', async () => {
    const invoke = wizardCommands([DOUDIAN, TAOBAO]);
    await openWizard();
    fireEvent.click(screen.getByText('淘宝'));
    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    fireEvent.click(button('我已完成登录'));
    await advance(0);
    fireEvent.change(shopName(), { target: { value: '旧名字' } });

    fireEvent.click(document.querySelector('.ant-modal-close')!);
    await advance(5000);
    expect(count(invoke, 'login_status')).toBe(1);

    fireEvent.click(button('新建账号'));
    await advance(0);
    expect(checked('淘宝')).toBe(true);
    expect(screen.queryByText('我已完成登录')).not.toBeInTheDocument();

    fireEvent.click(button('创建环境并启动登录'));
    await advance(0);
    expect(count(invoke, 'create_account')).toBe(2);
    fireEvent.click(button('我已完成登录'));
    await advance(0);
    expect(shopName()).toHaveValue('测试小店');
  });
});
