import {
  getSettings,
  type Account,
  type AccountState,
  type FinishLoginInput,
  type Id,
  type Platform,
  type PlatformKind,
  type Shop,
} from '../../api';

export const ACCOUNT_RELOAD_MS = 10_000;
export const CARD_FRAME = { quality: 45, scale: 0.45, pauseMs: 4000 } as const;
export const LOGIN_POLL_MS = 2000;

export type TagColor = 'success' | 'warning' | 'error' | 'default' | 'blue' | 'gold';

export const STATE_TAGS: Record<AccountState, { text: string; color: TagColor }> = {
  need_login: { text: '待登录', color: 'warning' },
  normal: { text: '已登录', color: 'success' },
  need_verify: { text: '需验证', color: 'warning' },
  failed: { text: '异常', color: 'error' },
  disabled: { text: '已停用', color: 'default' },
};

/** The mark of an account whose sign-in the monitor found lost, over its state's tag. */
export const LOST_TAG: { text: string; color: TagColor } = { text: '掉线', color: 'error' };

export const isLoggedIn = (account: Pick<Account, 'state'>): boolean => account.state === 'normal';

export const isWaitingForLogin = (account: Pick<Account, 'state'>): boolean =>
  account.state === 'need_login' || account.state === 'need_verify';

export function kindTag(kind: PlatformKind): { text: string; color: TagColor } {
  return kind === 'shop' ? { text: '店铺端', color: 'blue' } : { text: '供货端', color: 'gold' };
}

/** The environment's folder name: what follows the last "/" of the profile path. */
export function profileName(path: string | null): string {
  if (!path) return '—';
  return path.slice(path.lastIndexOf('/') + 1) || '—';
}

/** Where a platform's accounts land after signing in. */
export const platformAddress = (p: Platform): string => p.home_url ?? p.site_url;

/** Where the wizard shows a platform's sign-in page. */
export const platformLoginAddress = (p: Platform): string => p.login_url ?? p.site_url;

/** Keeps a choice that is still offered; else Doudian, else the first platform, else none. */
export function preselectPlatform(platforms: Platform[], current: Id | null): Id | null {
  if (current !== null && platforms.some((p) => p.id === current)) return current;
  return (platforms.find((p) => p.code === 'doudian') ?? platforms[0])?.id ?? null;
}

export function stripCounts(accounts: Account[], platforms: Platform[]) {
  return {
    all: accounts.length,
    loggedIn: accounts.filter(isLoggedIn).length,
    waiting: accounts.filter(isWaitingForLogin).length,
    platforms: platforms.length,
  };
}

/** Platforms that have accounts, in platform-list order, each with its accounts. */
export function groupByPlatform(platforms: Platform[], accounts: Account[]) {
  return platforms
    .map((platform) => ({ platform, accounts: accounts.filter((a) => a.platform_id === platform.id) }))
    .filter((group) => group.accounts.length > 0);
}

export interface BatchOutcome {
  started: number;
  failed: number;
  /** Accounts not signed in: starting theirs would take a sign-in window from under the user. */
  skipped: number;
  /** Starts the user cancelled before they began. */
  cancelled?: number;
}

/** How many environments the batch start starts at once: the setting, else one at a time. */
export async function startConcurrency(): Promise<number> {
  try {
    const { settings } = await getSettings();
    const value = settings.find((s) => s.key === 'start_concurrency')?.value;
    return typeof value === 'number' && value >= 1 ? Math.floor(value) : 1;
  } catch {
    return 1;
  }
}

/** What the batch start tells: an error when some failed, else a short success note. */
export function batchSummary({ started, failed, skipped, cancelled = 0 }: BatchOutcome): {
  error: string | null;
  note: string | null;
} {
  const skippedText = [
    skipped > 0 ? `跳过 ${skipped} 个未登录的账号` : '',
    cancelled > 0 ? `取消 ${cancelled} 个未开始的` : '',
  ]
    .filter(Boolean)
    .join('，');
  if (failed > 0) {
    return {
      error: `有 ${failed} 个环境没起来，可在列表里点该账号的「打开环境」重试${skippedText ? `；${skippedText}` : ''}`,
      note: null,
    };
  }
  return { error: null, note: `已启动 ${started} 个环境${skippedText ? `，${skippedText}` : ''}` };
}

export interface ShopFields {
  shopName: string;
  platformShopId: string;
  loginPhone: string;
}

export const EMPTY_SHOP_FIELDS: ShopFields = { shopName: '', platformShopId: '', loginPhone: '' };

export const canSaveShop = (fields: ShopFields): boolean => fields.shopName.trim() !== '';

const trimmedOrNull = (text: string): string | null => text.trim() || null;

/** The finish-login call for the confirmed fields: trimmed, optional ones null when blank. */
export function finishLoginInput(accountId: Id, fields: ShopFields): FinishLoginInput {
  return {
    accountId,
    shopName: fields.shopName.trim(),
    platformShopId: trimmedOrNull(fields.platformShopId),
    loginHint: trimmedOrNull(fields.loginPhone),
  };
}

/** A preview card's title: the first shop's name, else the account's label. */
export const cardTitle = (account: Account, shops: Shop[]): string => shops[0]?.shop_name ?? account.label;

/** Fills an empty shop name with the probe's first candidate; a typed name is kept. */
export function withFirstCandidate(fields: ShopFields, probe: { candidates: string[] }): ShopFields {
  const first = probe.candidates[0];
  return fields.shopName.trim() === '' && first !== undefined ? { ...fields, shopName: first } : fields;
}
