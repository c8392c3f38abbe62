import { describe, expect, it } from 'vitest';
import type { Account, HealthEvent } from '../../api';
import type { HealthMarks } from '../../store/health';
import { account, platform, shop } from './fixtures';
import { batchTargets, searchAccounts, viewAccounts, type ViewOptions } from './viewRules';

const DOUDIAN = platform();
const TAOBAO = platform({ id: 2, code: 'taobao', name: '淘宝' });
const exit = (state: 'up' | 'down') => ({
  scheme: 'http' as const,
  host: 'h',
  port: 1,
  username: null,
  has_password: false,
  password_place: null,
  exit: { address: '1.2.3.4', state, checked_at: '2024-06-02 10:00:00' },
});

// Ids in list order (newest first): 6..1.
const ACCOUNTS: Account[] = [
  account({ id: 6, label: '乙店', platform_id: 2, state: 'need_login', last_login_at: null, group_id: 1 }),
  account({ id: 5, label: '甲店', state: 'normal', last_login_at: '2024-06-02 09:00:00', proxy: exit('down') }),
  account({ id: 4, label: 'B 店 10', state: 'normal', last_login_at: '2024-06-03 09:00:00', group_id: 2 }),
  account({ id: 3, label: 'B 店 9', platform_id: 2, state: 'need_verify', last_login_at: '2024-06-01 09:00:00' }),
  account({ id: 2, label: 'A 店', state: 'failed', last_login_at: null, group_id: 1, proxy: exit('up') }),
  account({ id: 1, label: '丙店', state: 'normal', last_login_at: '2024-06-02 12:00:00' }),
];
const MARKS: HealthMarks = { 1: { accountId: 1, kind: 'dropped', state: 'need_login' } as HealthEvent };

const view = (options: Partial<ViewOptions>) =>
  viewAccounts(
    ACCOUNTS,
    { group: 'all', state: 'all', sort: 'added', ...options },
    { marks: MARKS, platforms: [DOUDIAN, TAOBAO] },
  ).map((a) => a.id);

describe('the accounts view rules', () => {
  it.each<[string, Partial<ViewOptions>, number[]]>([
    ['everything in list order', {}, [6, 5, 4, 3, 2, 1]],
    ['待登录: waiting for a sign-in or a check', { state: 'waiting' }, [6, 3]],
    ['在线: signed in and not dropped', { state: 'online' }, [5, 4]],
    ['出口不通: the exit is down', { state: 'exit_down' }, [5]],
    ['掉线: lost during this run', { state: 'dropped' }, [1]],
    ['one group', { group: 1 }, [6, 2]],
    ['no group', { group: 'none' }, [5, 3, 1]],
    ['a group and a state', { group: 1, state: 'waiting' }, [6]],
    ['by name: Chinese by pinyin, numbers in order', { sort: 'name' }, [1, 5, 6, 2, 3, 4]],
    ['by platform, then name', { sort: 'platform' }, [1, 5, 2, 4, 6, 3]],
    ['by state: dropped, waiting, failed, signed in', { sort: 'state' }, [1, 6, 3, 2, 5, 4]],
    ['by last sign-in, newest first, never last', { sort: 'last_login' }, [4, 1, 5, 3, 6, 2]],
  ])('%s', (_, options, ids) => {
    expect(view(options)).toEqual(ids);
  });

  it.each<[string, number[], ViewOptions['group'], 'start' | 'proxy', number[]]>([
    ['ticked ones, in the order shown', [1, 5], 'all', 'start', [5, 1]],
    ['the batch start takes all shown', [], 'all', 'start', [6, 5, 4, 3, 2, 1]],
    ['the batch proxy never takes everything unasked', [], 'all', 'proxy', []],
    ['the batch proxy takes the group shown', [], 1, 'proxy', [6, 2]],
    ['a ticked account not shown is left out', [4, 6], 1, 'proxy', [6]],
  ])('batch targets: %s', (_, selected, group, action, ids) => {
    const shown = viewAccounts(
      ACCOUNTS,
      { group, state: 'all', sort: 'added' },
      { marks: {}, platforms: [DOUDIAN, TAOBAO] },
    );
    expect(batchTargets(shown, selected, { group }, action).map((a) => a.id)).toEqual(ids);
  });

  it.each<[string, string, number[]]>([
    ['the label', '甲', [5]],
    ['a shop name', '旗舰', [4]],
    ['the remark, any case', 'north', [3]],
    ['the masked login hint as shown', '138****', [2]],
    ['never the hidden digits of a hint', '13800001234', []],
    ['the platform', '淘宝', [6, 3]],
    ['nothing for blanks', '  ', []],
  ])('search finds by %s', (_, query, ids) => {
    const accounts = ACCOUNTS.map((a) =>
      a.id === 3 ? { ...a, remark: 'North 仓' } : a.id === 2 ? { ...a, login_hint: '13800001234' } : a,
    );
    const shops = { 4: [shop({ account_id: 4, shop_name: '四号旗舰店' })] };
    expect(searchAccounts(query, accounts, shops, [DOUDIAN, TAOBAO]).map((h) => h.account.id)).toEqual(ids);
  });

  it('tells a hit by its shop, platform and masked hint', () => {
    const hits = searchAccounts(
      '甲',
      [account({ id: 5, label: '甲店', login_hint: 'ops@example.com' })],
      { 5: [shop({ account_id: 5, shop_name: '甲旗舰店' })] },
      [DOUDIAN],
    );
    expect(hits[0]?.detail).toBe('甲旗舰店 · 抖店 · o***@example.com');
  });
});
