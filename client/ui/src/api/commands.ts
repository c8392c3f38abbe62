import { invoke } from './invoke';
import type {
  Account,
  AccountGroup,
  AnsweredDialog,
  AppInfo,
  EgressReport,
  EnvironmentUsage,
  AuthSessionDto,
  FinishLoginInput,
  FrameOptions,
  Id,
  IdentityProbe,
  InputEvent,
  InputOutcome,
  LaunchedWindow,
  LoginStatus,
  Platform,
  ProxyInput,
  SettingEntry,
  SettingsList,
  Shop,
  StoppedBrowser,
  StreamOptions,
  TextSettingEntry,
} from './types';

// One function per native command. Optional values the caller leaves out are sent as
// JSON null, never dropped, so the native argument decoder sees every key.

const orNull = <T>(value: T | null | undefined): T | null => value ?? null;

export const authSendCode = (email: string): Promise<null> => invoke('auth_send_code', { email });

export const authLogin = (email: string, code: string): Promise<AuthSessionDto> =>
  invoke('auth_login', { email, code });

export const authRestore = (): Promise<AuthSessionDto | null> => invoke('auth_restore', {});

export const authLogout = (): Promise<null> => invoke('auth_logout', {});

export const listPlatforms = (): Promise<Platform[]> => invoke('list_platforms', {});

/** The accounts, or with `trash` the deleted ones, newest first, each with when it goes for good. */
export const listAccounts = (platformId?: Id | null, { trash = false }: { trash?: boolean } = {}): Promise<Account[]> =>
  invoke('list_accounts', trash ? { platformId: orNull(platformId), trash } : { platformId: orNull(platformId) });

/** Changes the label or the remark; a field left out stays, an empty remark clears it. */
export const updateAccount = (accountId: Id, edit: { label?: string; remark?: string | null }): Promise<Account> =>
  invoke('update_account', { accountId, ...edit });

/** Moves the account to the trash ("最近删除") and stops its browser. */
export const deleteAccount = (accountId: Id): Promise<Account> => invoke('delete_account', { accountId });

export const restoreAccount = (accountId: Id): Promise<Account> => invoke('restore_account', { accountId });

export const purgeAccount = (accountId: Id): Promise<{ accountId: Id; purged: boolean }> =>
  invoke('purge_account', { accountId });

export const listGroups = (): Promise<AccountGroup[]> => invoke('list_groups', {});

export const createGroup = (name: string, color: string): Promise<AccountGroup> =>
  invoke('create_group', { name, color });

export const updateGroup = (groupId: Id, change: { name?: string; color?: string }): Promise<AccountGroup> =>
  invoke('update_group', { groupId, ...change });

export const deleteGroup = (groupId: Id): Promise<null> => invoke('delete_group', { groupId });

/** Puts the accounts in the group, or in none with null. */
export const setAccountGroup = (accountIds: Id[], groupId: Id | null): Promise<null> =>
  invoke('set_account_group', { accountIds, groupId });

export const listShops = (accountId: Id): Promise<Shop[]> => invoke('list_shops', { accountId });

export const createAccount = (platformId: Id, label?: string | null): Promise<Account> =>
  invoke('create_account', { platformId, label: orNull(label) });

export const openLoginWindow = (accountId: Id): Promise<LaunchedWindow> => invoke('open_login_window', { accountId });

export const loginStatus = (accountId: Id): Promise<LoginStatus> => invoke('login_status', { accountId });

export const probeIdentity = (accountId: Id): Promise<IdentityProbe> => invoke('probe_identity', { accountId });

export const embedBrowser = (accountId: Id): Promise<number> => invoke('embed_browser', { accountId });

export const detachBrowser = (accountId: Id): Promise<LaunchedWindow> => invoke('detach_browser', { accountId });

export const browserFrame = (accountId: Id, options: FrameOptions = {}): Promise<string> =>
  invoke('browser_frame', {
    accountId,
    quality: orNull(options.quality),
    scale: orNull(options.scale),
  });

export const browserText = (accountId: Id, text: string): Promise<null> => invoke('browser_text', { accountId, text });

export const browserKey = (accountId: Id, key: string): Promise<null> => invoke('browser_key', { accountId, key });

export const startStream = (accountId: Id, options: StreamOptions = {}): Promise<null> =>
  invoke('start_stream', { accountId, ...options });

export const stopStream = (accountId: Id): Promise<null> => invoke('stop_stream', { accountId });

export const browserClick = (accountId: Id, x: number, y: number): Promise<null> =>
  invoke('browser_click', { accountId, x, y });

export const browserInput = (accountId: Id, events: InputEvent[]): Promise<InputOutcome> =>
  invoke('browser_input', { accountId, events });

export const browserScroll = (accountId: Id, dy: number): Promise<null> => invoke('browser_scroll', { accountId, dy });

export const finishLogin = (input: FinishLoginInput): Promise<Shop> =>
  invoke('finish_login', {
    accountId: input.accountId,
    shopName: input.shopName,
    platformShopId: orNull(input.platformShopId),
    externalUserId: orNull(input.externalUserId),
    loginHint: orNull(input.loginHint),
  });

export const appInfo = (): Promise<AppInfo> => invoke('app_info', {});

export const stopBrowser = (accountId: Id): Promise<StoppedBrowser> => invoke('stop_browser', { accountId });

export const environmentUsage = (): Promise<{ environments: EnvironmentUsage[] }> => invoke('environment_usage', {});

/** Answers the dialog of the account's page as the person chose; without a tab, the only one waiting. */
export const answerDialog = (input: {
  accountId: Id;
  tabId?: string;
  accept: boolean;
  promptText?: string;
}): Promise<AnsweredDialog> =>
  invoke('answer_dialog', {
    accountId: input.accountId,
    tabId: orNull(input.tabId),
    accept: input.accept,
    promptText: orNull(input.promptText),
  });
export const getSettings = (): Promise<SettingsList> => invoke('get_settings', {});

/** An integer setting takes a number, a text setting (an address) a string. */
export function setSetting(key: string, value: number): Promise<SettingEntry>;
export function setSetting(key: string, value: string): Promise<TextSettingEntry>;
export function setSetting(key: string, value: number | string): Promise<SettingEntry | TextSettingEntry> {
  return invoke('set_setting', { key, value });
}

/**
 * Sets the account's exit proxy, or removes it with null. A running visible window restarts only
 * with `restartWindow`; without it the change is refused with the code `proxy.window_open`.
 */
export const setAccountProxy = (
  accountId: Id,
  proxy: ProxyInput | null,
  { restartWindow = false }: { restartWindow?: boolean } = {},
): Promise<Account> =>
  invoke('set_account_proxy', restartWindow ? { accountId, proxy, restartWindow } : { accountId, proxy });

/** Checks a proxy before it is saved, or the one stored for an account with its stored password. */
export const checkProxy = (target: { proxy: ProxyInput } | { accountId: Id }): Promise<EgressReport> =>
  invoke('check_proxy', target);
