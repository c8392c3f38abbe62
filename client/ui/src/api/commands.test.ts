import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from './commands';
import { invoke } from './invoke';

vi.mock('./invoke');

beforeEach(() => {
  vi.mocked(invoke).mockReset();
  vi.mocked(invoke).mockResolvedValue(null);
});

describe('the command wrapper', () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['authSendCode', () => api.authSendCode('a@b.c'), 'auth_send_code', { email: 'a@b.c' }],
    ['authLogin', () => api.authLogin('a@b.c', '123456'), 'auth_login', { email: 'a@b.c', code: '123456' }],
    ['authRestore', () => api.authRestore(), 'auth_restore', {}],
    ['authLogout', () => api.authLogout(), 'auth_logout', {}],
    ['listPlatforms', () => api.listPlatforms(), 'list_platforms', {}],
    ['listAccounts()', () => api.listAccounts(), 'list_accounts', { platformId: null }],
    ['listAccounts(2)', () => api.listAccounts(2), 'list_accounts', { platformId: 2 }],
    [
      'listAccounts(trash)',
      () => api.listAccounts(null, { trash: true }),
      'list_accounts',
      { platformId: null, trash: true },
    ],
    ['listShops', () => api.listShops(5), 'list_shops', { accountId: 5 }],
    ['updateAccount', () => api.updateAccount(5, { label: '店' }), 'update_account', { accountId: 5, label: '店' }],
    [
      'updateAccount(remark)',
      () => api.updateAccount(5, { remark: null }),
      'update_account',
      { accountId: 5, remark: null },
    ],
    ['deleteAccount', () => api.deleteAccount(5), 'delete_account', { accountId: 5 }],
    ['restoreAccount', () => api.restoreAccount(5), 'restore_account', { accountId: 5 }],
    ['purgeAccount', () => api.purgeAccount(5), 'purge_account', { accountId: 5 }],
    ['listGroups', () => api.listGroups(), 'list_groups', {}],
    ['createGroup', () => api.createGroup('华东', '#1677ff'), 'create_group', { name: '华东', color: '#1677ff' }],
    ['updateGroup', () => api.updateGroup(2, { color: '#52c41a' }), 'update_group', { groupId: 2, color: '#52c41a' }],
    ['deleteGroup', () => api.deleteGroup(2), 'delete_group', { groupId: 2 }],
    [
      'setAccountGroup',
      () => api.setAccountGroup([5, 6], null),
      'set_account_group',
      { accountIds: [5, 6], groupId: null },
    ],
    ['createAccount(1)', () => api.createAccount(1), 'create_account', { platformId: 1, label: null }],
    ['createAccount(1, l)', () => api.createAccount(1, '店'), 'create_account', { platformId: 1, label: '店' }],
    ['openLoginWindow', () => api.openLoginWindow(5), 'open_login_window', { accountId: 5 }],
    ['loginStatus', () => api.loginStatus(5), 'login_status', { accountId: 5 }],
    ['probeIdentity', () => api.probeIdentity(5), 'probe_identity', { accountId: 5 }],
    ['embedBrowser', () => api.embedBrowser(5), 'embed_browser', { accountId: 5 }],
    ['detachBrowser', () => api.detachBrowser(5), 'detach_browser', { accountId: 5 }],
    ['stopBrowser', () => api.stopBrowser(5), 'stop_browser', { accountId: 5 }],
    ['environmentUsage', () => api.environmentUsage(), 'environment_usage', {}],
    [
      'answerDialog',
      () => api.answerDialog({ accountId: 5, accept: false }),
      'answer_dialog',
      { accountId: 5, tabId: null, accept: false, promptText: null },
    ],
    ['browserFrame()', () => api.browserFrame(5), 'browser_frame', { accountId: 5, quality: null, scale: null }],
    [
      'browserFrame(q, s)',
      () => api.browserFrame(5, { quality: 45, scale: 0.45 }),
      'browser_frame',
      { accountId: 5, quality: 45, scale: 0.45 },
    ],
    [
      'browserFrame(q=0)',
      () => api.browserFrame(5, { quality: 0 }),
      'browser_frame',
      { accountId: 5, quality: 0, scale: null },
    ],
    ['browserText', () => api.browserText(5, 'hi'), 'browser_text', { accountId: 5, text: 'hi' }],
    ['browserKey', () => api.browserKey(5, 'Enter'), 'browser_key', { accountId: 5, key: 'Enter' }],
    ['startStream', () => api.startStream(5), 'start_stream', { accountId: 5 }],
    ['stopStream', () => api.stopStream(5), 'stop_stream', { accountId: 5 }],
    ['browserClick', () => api.browserClick(5, 10, 20.5), 'browser_click', { accountId: 5, x: 10, y: 20.5 }],
    ['browserScroll', () => api.browserScroll(5, -120), 'browser_scroll', { accountId: 5, dy: -120 }],
    [
      'browserInput',
      () => api.browserInput(5, [{ type: 'keyDown', key: 'a' }]),
      'browser_input',
      { accountId: 5, events: [{ type: 'keyDown', key: 'a' }] },
    ],
    ['appInfo', () => api.appInfo(), 'app_info', {}],
    ['getSettings', () => api.getSettings(), 'get_settings', {}],
    ['setSetting', () => api.setSetting('start_concurrency', 2), 'set_setting', { key: 'start_concurrency', value: 2 }],
    [
      'setSetting(text)',
      () => api.setSetting('egress_check_url', 'https://4.ipw.cn'),
      'set_setting',
      { key: 'egress_check_url', value: 'https://4.ipw.cn' },
    ],
    [
      'setAccountProxy',
      () => api.setAccountProxy(5, { scheme: 'http', host: 'h', port: 3128, username: 'u', password: null }),
      'set_account_proxy',
      { accountId: 5, proxy: { scheme: 'http', host: 'h', port: 3128, username: 'u', password: null } },
    ],
    ['setAccountProxy(null)', () => api.setAccountProxy(5, null), 'set_account_proxy', { accountId: 5, proxy: null }],
    [
      'setAccountProxy(restartWindow)',
      () => api.setAccountProxy(5, null, { restartWindow: true }),
      'set_account_proxy',
      { accountId: 5, proxy: null, restartWindow: true },
    ],
    ['checkProxy(account)', () => api.checkProxy({ accountId: 5 }), 'check_proxy', { accountId: 5 }],
    [
      'finishLogin(min)',
      () => api.finishLogin({ accountId: 5, shopName: '店' }),
      'finish_login',
      { accountId: 5, shopName: '店', platformShopId: null, externalUserId: null, loginHint: null },
    ],
    [
      'finishLogin(full)',
      () => api.finishLogin({ accountId: 5, shopName: '店', platformShopId: 'p', externalUserId: 'e', loginHint: 'h' }),
      'finish_login',
      { accountId: 5, shopName: '店', platformShopId: 'p', externalUserId: 'e', loginHint: 'h' },
    ],
  ])('%s calls %s with every key', async (_name, call, cmd, args) => {
    await call();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith(cmd, args);
    // JSON text keeps null keys, so the native side sees every key.
    expect(JSON.parse(JSON.stringify(vi.mocked(invoke).mock.calls[0]?.[1]))).toEqual(args);
  });

  it('covers all 39 commands', () => {
    const functions = Object.values(api).filter((v) => typeof v === 'function');
    expect(functions).toHaveLength(39);
  });
});
