import type { Account, AccountGroup, Id, Platform, Shop } from '../../api';
import type { HealthMarks } from '../../store/health';
import { maskHint } from '../../text/mask';
import { isLoggedIn, isWaitingForLogin } from './rules';

// How the accounts view narrows and orders fifty accounts: by group, by state, by a sort key,
// and what the top bar's search finds among them. Pure, so each rule is tested on its own.

export type StateFilter = 'all' | 'waiting' | 'online' | 'exit_down' | 'dropped';

export const STATE_FILTERS: { value: StateFilter; label: string }[] = [
  { value: 'all', label: '全部' },
  { value: 'waiting', label: '待登录' },
  { value: 'online', label: '在线' },
  { value: 'exit_down', label: '出口不通' },
  { value: 'dropped', label: '掉线' },
];

export type SortKey = 'added' | 'name' | 'platform' | 'state' | 'last_login';

export const SORT_OPTIONS: { value: SortKey; label: string }[] = [
  { value: 'added', label: '按添加时间' },
  { value: 'name', label: '按名称' },
  { value: 'platform', label: '按平台' },
  { value: 'state', label: '按状态' },
  { value: 'last_login', label: '按最近登录' },
];

/** Every group, none ("未分组"), or one group by id. */
export type GroupFilter = 'all' | 'none' | Id;

export interface ViewOptions {
  group: GroupFilter;
  state: StateFilter;
  sort: SortKey;
}

// The list as the native side gives it, newest first, until the person picks an order.
export const DEFAULT_VIEW: ViewOptions = { group: 'all', state: 'all', sort: 'added' };

/** Whether the account's sign-in was found lost during this run. */
const dropped = (a: Account, marks: HealthMarks): boolean => marks[a.id] !== undefined;

export function matchesState(a: Account, filter: StateFilter, marks: HealthMarks): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'waiting':
      return isWaitingForLogin(a);
    case 'online':
      return isLoggedIn(a) && !dropped(a, marks);
    case 'exit_down':
      return a.proxy?.exit?.state === 'down';
    case 'dropped':
      return dropped(a, marks);
  }
}

export function matchesGroup(a: Account, group: GroupFilter): boolean {
  if (group === 'all') return true;
  if (group === 'none') return a.group_id === null;
  return a.group_id === group;
}

/** Lost first, then those waiting for a person, then the signed in, then the rest. */
function stateRank(a: Account, marks: HealthMarks): number {
  if (dropped(a, marks)) return 0;
  switch (a.state) {
    case 'need_login':
      return 1;
    case 'need_verify':
      return 2;
    case 'failed':
      return 3;
    case 'normal':
      return 4;
    case 'disabled':
      return 5;
  }
}

const collator = new Intl.Collator('zh-Hans-CN', { numeric: true });

export interface ViewContext {
  marks: HealthMarks;
  platforms: Platform[];
}

/** The accounts the view shows, filtered and sorted; ties keep the list's order (newest first). */
export function viewAccounts(accounts: Account[], options: ViewOptions, ctx: ViewContext): Account[] {
  const platformName = new Map(ctx.platforms.map((p) => [p.id, p.name]));
  const byName = (a: Account, b: Account) => collator.compare(a.label, b.label);
  const compare: Record<SortKey, (a: Account, b: Account) => number> = {
    added: () => 0,
    name: byName,
    platform: (a, b) =>
      collator.compare(platformName.get(a.platform_id) ?? '', platformName.get(b.platform_id) ?? '') || byName(a, b),
    state: (a, b) => stateRank(a, ctx.marks) - stateRank(b, ctx.marks) || byName(a, b),
    // Newest first; never signed in last.
    last_login: (a, b) => (b.last_login_at ?? '').localeCompare(a.last_login_at ?? ''),
  };
  return accounts
    .filter((a) => matchesGroup(a, options.group) && matchesState(a, options.state, ctx.marks))
    .sort(compare[options.sort]);
}

/**
 * What a batch acts on: the ticked accounts among those shown when there are; else, for the batch
 * start, every account shown, and for the batch proxy only a group shown (never every account at
 * once without a choice).
 */
export function batchTargets(
  shown: Account[],
  selected: Id[],
  options: Pick<ViewOptions, 'group'>,
  action: 'start' | 'proxy',
): Account[] {
  if (selected.length > 0) return shown.filter((a) => selected.includes(a.id));
  if (action === 'proxy' && options.group === 'all') return [];
  return shown;
}

export interface SearchHit {
  account: Account;
  /** What the hit shows under its label: its shop, platform and what matched. */
  detail: string;
}

/** The most hits the search box lists. */
export const SEARCH_LIMIT = 8;

/**
 * Accounts whose label, shop name, remark, masked login hint or platform name holds the query
 * (case-insensitively). The login hint is matched as it is shown, masked, so the box never tells
 * more of it than the page does.
 */
export function searchAccounts(
  query: string,
  accounts: Account[],
  shops: Record<Id, Shop[]>,
  platforms: Platform[],
): SearchHit[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [];
  const platformName = new Map(platforms.map((p) => [p.id, p.name]));
  const hits: SearchHit[] = [];
  for (const account of accounts) {
    const shopNames = (shops[account.id] ?? []).map((s) => s.shop_name);
    const platform = platformName.get(account.platform_id) ?? '';
    const hint = account.login_hint ? maskHint(account.login_hint) : '';
    const fields = [account.label, ...shopNames, account.remark ?? '', hint, platform];
    if (!fields.some((f) => f.toLowerCase().includes(q))) continue;
    hits.push({ account, detail: [shopNames[0], platform, hint].filter(Boolean).join(' · ') });
    if (hits.length === SEARCH_LIMIT) break;
  }
  return hits;
}

/** What the search box says of what it cannot search yet. */
export const SEARCH_NO_DATA = '订单号、商品和映射暂无数据，目前只能搜索账号';

/** The group of an account, for its colour mark. */
export function groupOf(a: Account, groups: AccountGroup[]): AccountGroup | undefined {
  return a.group_id === null ? undefined : groups.find((g) => g.id === a.group_id);
}
