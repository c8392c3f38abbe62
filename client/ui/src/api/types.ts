// Argument and result types of the native commands. Records use the snake_case keys the
// native side writes; arguments use camelCase keys.

export type Id = number;

export type PlatformKind = 'shop' | 'supply';
export type Region = 'domestic' | 'crossborder';
export type AccountState = 'need_login' | 'normal' | 'need_verify' | 'failed' | 'disabled';

export interface Platform {
  id: Id;
  tenant_id: Id;
  code: string;
  name: string;
  region: Region;
  kind: PlatformKind;
  site_url: string;
  login_url: string | null;
  home_url: string | null;
  max_concurrency: number;
}

export interface Account {
  id: Id;
  tenant_id: Id;
  platform_id: Id;
  label: string;
  login_name: string | null;
  login_hint: string | null;
  profile_path: string | null;
  debug_port: number | null;
  last_login_at: string | null;
  external_user_id: string | null;
  collect_enabled: boolean;
  state: AccountState;
  /** The exit every start of the account's browser goes through; null: the machine's own. */
  proxy: AccountProxy | null;
  /** The person's own note. */
  remark: string | null;
  group_id: Id | null;
  /** In the trash only (`list_accounts {trash: true}`): when it went there and when it goes for good. */
  deleted_at?: string;
  purge_at?: string | null;
}

/** A named, coloured set of accounts. */
export interface AccountGroup {
  id: Id;
  name: string;
  /** "#rrggbb". */
  color: string;
}

export type ProxyScheme = 'http' | 'https' | 'socks5';

export type PasswordPlace = 'keychain' | 'sealed';

/** An account's exit proxy as the native side shows it: never its password. */
export interface AccountProxy {
  scheme: ProxyScheme;
  host: string;
  port: number;
  username: string | null;
  has_password: boolean;
  /**
   * Where the password lives: the keychain, or, when the keychain refused it, sealed in the local
   * database under a key anyone on the machine can derive; null without a password.
   */
  password_place: PasswordPlace | null;
  /**
   * What the health rounds last learnt of where it leaves (in `list_accounts`): null before the
   * first check.
   */
  exit?: ExitStatus | null;
}

/** Whether an exit lets traffic out: the last two checks agreed on it, or the only one so far. */
export type ExitState = 'unknown' | 'up' | 'down';

export interface ExitStatus {
  /** The last address the exit was seen on, kept while it is down; null before. */
  address: string | null;
  state: ExitState;
  /** Local time of the last check, "YYYY-MM-DD HH:MM:SS". */
  checked_at: string;
}

/** A proxy as the page sends it. A password left out keeps the stored one; null removes it. */
export interface ProxyInput {
  scheme: ProxyScheme;
  host: string;
  port: number;
  username?: string | null;
  password?: string | null;
}

/** Where a proxy lets its traffic out, as the check address saw it. */
export interface EgressReport {
  exit_address: string;
  latency_ms: number;
}

export interface Shop {
  id: Id;
  account_id: Id;
  platform_shop_id: string | null;
  shop_name: string;
  is_primary: boolean;
}

/** The signed-in session as the page sees it; instants are RFC 3339 texts in UTC. */
export interface AuthSessionDto {
  user_id: string;
  tenant_id: string;
  email: string;
  client_id: string;
  access_expires_at: string;
  refresh_expires_at: string;
}

export interface LaunchedWindow {
  pid: number;
  port: number;
  url: string;
  /** The questions of the headless page the switch dismissed first. */
  dismissedDialogs: WaitingDialog[];
}

export interface ObservedPage {
  url: string;
  title: string;
  ws: string | null;
}

export interface LoginStatus {
  running: boolean;
  port: number | null;
  logged_in: boolean;
  pages: ObservedPage[];
  note: string;
}

export interface IdentityProbe {
  title: string;
  url: string;
  candidates: string[];
  source: string;
}

/** Where a keychain look ended; "unknown" when the keychain did not answer within 2 s. */
export type KeychainLook = 'present' | 'absent' | 'unreachable' | 'unknown';

/** What the running system uses, as `app_info` reads it. */
export interface AppInfo {
  data_dir: string;
  database_path: string;
  /** Null when the database file cannot be measured. */
  database_bytes: number | null;
  schema_version: number;
  token_file_path: string;
  token_file_present: boolean;
  keychain: KeychainLook;
  /** Null when no browser was found. */
  browser_path: string | null;
  browser_label: string | null;
  log_level: string;
  app_version: string;
}

export interface FrameOptions {
  /** JPEG quality 0 to 255; the native default applies when absent. */
  quality?: number | null;
  /** Scale factor of the picture; the native default applies when absent. */
  scale?: number | null;
}

export interface FinishLoginInput {
  accountId: Id;
  shopName: string;
  platformShopId?: string | null;
  externalUserId?: string | null;
  loginHint?: string | null;
}

/** Where an environment stands as the application has seen it. */
export type EnvironmentState = 'stopped' | 'starting' | 'ready_headless' | 'ready_headed' | 'stopping';

/** One running environment's cost. Memory is summed over all of the profile's processes. */
export interface EnvironmentUsage {
  accountId: Id;
  pid: number;
  headless: boolean;
  /** Minimised while nobody watches it: its page does not draw until someone looks again. */
  parked: boolean;
  state: EnvironmentState;
  processes: number;
  rssBytes: number;
  pssBytes: number;
  /** Cores busy since the previous reading (1 = one core); the first covers the browser's life. */
  cpuShare: number | null;
  /** The question that waits in the environment's page; its scripts stop until it is answered. */
  dialog: WaitingDialog | null;
}

/** What a page's own script can ask. */
export type DialogType = 'alert' | 'confirm' | 'prompt' | 'beforeunload';

export interface WaitingDialog {
  tabId: string;
  type: DialogType;
  message: string;
}

/** A dialog opened in a tab of a headless environment, or (`type: null`) went. */
export interface DialogEvent {
  accountId: Id;
  tabId: string;
  type: DialogType | null;
  message: string;
  defaultPrompt: string;
}

export interface AnsweredDialog {
  accountId: Id;
  answered: true;
}

export interface StoppedBrowser {
  accountId: Id;
  stopped: boolean;
  /** The questions of the page the stop dismissed first. */
  dismissedDialogs: WaitingDialog[];
}

/** "mx-environment": an environment stopped, and why. */
export interface EnvironmentEvent {
  accountId: Id;
  state: 'stopped';
  reason: 'user' | 'memory_budget';
  pssBytes?: number;
  totalPssBytes?: number;
  budgetBytes?: number;
}

/**
 * What changed in an account's health, its sign-in or its exit; decisions are made on this,
 * never on the note.
 */
export type HealthKind =
  | 'dropped'
  | 'silent'
  | 'back'
  | 'answers_again'
  | 'exit_down'
  | 'exit_back'
  | 'exit_changed'
  | 'dialog_waiting'
  | 'dialog_gone';

/**
 * Every code a native error carries: the native side's closed list, mirrored. The contract test
 * compares it with `merxel --list-error-codes`. First each kind's own code, then the particular
 * ones.
 */
export type ErrorCode =
  | 'tenant_isolation'
  | 'browser'
  | 'scheduler'
  | 'store'
  | 'proxy'
  | 'platform_auth'
  | 'network'
  | 'plain'
  | 'browser.not_started'
  | 'browser.no_page'
  | 'browser.start_timeout'
  | 'browser.exited_at_start'
  | 'browser.unknown_key'
  | 'browser.replaced'
  | 'browser.dialog_open'
  | 'browser.no_dialog'
  | 'browser.dialogs_ambiguous'
  | 'account.no_profile'
  | 'account.bad_label'
  | 'account.bad_remark'
  | 'account.not_found'
  | 'account.not_in_trash'
  | 'account.still_running'
  | 'group.bad_name'
  | 'group.name_taken'
  | 'group.bad_color'
  | 'group.not_found'
  | 'state.poisoned'
  | 'json.invalid'
  | 'json.duplicate_key'
  | 'json.bad_field'
  | 'fs.private_dir'
  | 'auth.bad_instant'
  | 'auth.bad_record'
  | 'auth.token_file'
  | 'auth.machine_id'
  | 'app.instance_running'
  | 'app.start_failed'
  | 'app.present_door'
  | 'app.no_data_dir'
  | 'keychain.unavailable'
  | 'http.proxy_connect'
  | 'http.proxy_auth'
  | 'http.timeout'
  | 'http.proxy_tls'
  | 'http.proxy_target'
  | 'proxy.bad_scheme'
  | 'proxy.bad_host'
  | 'proxy.bad_port'
  | 'proxy.bad_credentials'
  | 'proxy.socks5_credentials'
  | 'proxy.no_secret_store'
  | 'proxy.not_set'
  | 'proxy.connect_failed'
  | 'proxy.auth_failed'
  | 'proxy.timeout'
  | 'proxy.untrusted_certificate'
  | 'proxy.check_unreachable'
  | 'proxy.window_open'
  | 'command.unknown'
  | 'command.bad_args'
  | 'command.failed'
  | 'serve.unauthorized'
  | 'serve.forbidden'
  | 'serve.not_found'
  | 'serve.bad_method'
  | 'serve.bad_request'
  | 'serve.too_large'
  | 'serve.bad_listen'
  | 'serve.cannot_listen';

/** "mx-health": a change in an account's health. */
export interface HealthEvent {
  accountId: Id;
  kind: HealthKind;
  /** Whether it ends what an earlier change told (signed in again, answers again, exit back). */
  recovery: boolean;
  state: AccountState;
  /** What the user reads about it. */
  note: string;
  at: string;
  /** The exit's address now (exit_back, exit_changed). */
  exitAddress?: string;
  /** The address it had before (exit_changed). */
  previousExitAddress?: string;
}

/** "mx-stream-error-<id>": what ended a screencast, shaped as a command's error. */
export interface StreamErrorEvent {
  /** The text shown to the user. */
  error: string;
  /** The stable code decisions are made on. */
  code: ErrorCode;
}

/**
 * Every native event by name, with its payload: the native side's event catalogue, mirrored.
 * The contract test compares these names with the native list.
 */
export interface EventMap {
  'mx-health': HealthEvent;
  'mx-environment': EnvironmentEvent;
  /** One Base64 JPEG picture of the account's screencast. */
  [frame: `mx-frame-${number}`]: string;
  /** The error that ended the account's screencast. */
  [streamError: `mx-stream-error-${number}`]: StreamErrorEvent;
  'mx-dialog': DialogEvent;
}

export type EventName = keyof EventMap;

/** What a screencast's frames are: JPEG quality 0–100, at most this size in pixels. */
export type StreamOptions = {
  quality?: number;
  maxWidth?: number;
  maxHeight?: number;
  /** The page's layout while it streams, in CSS pixels: the size its window is given. */
  width?: number;
  height?: number;
};

/** A mouse event in DevTools' vocabulary, at the page's CSS pixels. */
export interface MouseInput {
  type: 'mouseMoved' | 'mousePressed' | 'mouseReleased' | 'mouseWheel';
  x: number;
  y: number;
  button?: 'none' | 'left' | 'middle' | 'right' | 'back' | 'forward';
  /** The buttons held, as a bit mask: left 1, right 2, middle 4, back 8, forward 16. */
  buttons?: number;
  clickCount?: number;
  deltaX?: number;
  deltaY?: number;
  /** Alt 1, Ctrl 2, Meta 4, Shift 8. */
  modifiers?: number;
}

/** A key event in DevTools' vocabulary. */
export interface KeyInput {
  type: 'keyDown' | 'keyUp' | 'char';
  key?: string;
  code?: string;
  text?: string;
  modifiers?: number;
}

/** What keys alone do not give a headless page. */
export type EditInput =
  | { type: 'imeSetComposition'; text: string; selectionStart?: number; selectionEnd?: number }
  | { type: 'insertText'; text: string }
  | { type: 'paste'; text: string }
  | { type: 'copy' | 'cut' | 'selectAll' }
  | { type: 'chooseOption'; x: number; y: number; option: number };

export type InputEvent = MouseInput | KeyInput | EditInput;

/** A native list the person pressed: its box on the page and its options. */
export interface SelectList {
  x: number;
  y: number;
  width: number;
  height: number;
  selected: number;
  options: { label: string; disabled: boolean }[];
}

/** What the view has to do once the events landed. */
export interface InputOutcome {
  select: SelectList | null;
  /** Where the view's own menu goes: the page showed none for a right press. */
  menu: { x: number; y: number } | null;
  /** The page's selected text, after a copy or a cut. */
  copied: string | null;
}

/** One user setting: its value now, its default and its inclusive bounds. */
export interface SettingEntry {
  key: string;
  value: number;
  default: number;
  min: number;
  max: number;
}

/** A setting whose value is text (an address); it has no bounds. */
export interface TextSettingEntry {
  key: string;
  value: string;
  default: string;
}

export interface SettingsList {
  settings: (SettingEntry | TextSettingEntry)[];
}

/** Every command's argument object and result, keyed by the command's exact name. */
export interface CommandMap {
  auth_send_code: { args: { email: string }; result: null };
  auth_login: { args: { email: string; code: string }; result: AuthSessionDto };
  auth_restore: { args: Record<string, never>; result: AuthSessionDto | null };
  auth_logout: { args: Record<string, never>; result: null };
  list_platforms: { args: Record<string, never>; result: Platform[] };
  list_accounts: { args: { platformId: Id | null; trash?: boolean }; result: Account[] };
  update_account: { args: { accountId: Id; label?: string; remark?: string | null }; result: Account };
  delete_account: { args: { accountId: Id }; result: Account };
  restore_account: { args: { accountId: Id }; result: Account };
  purge_account: { args: { accountId: Id }; result: { accountId: Id; purged: boolean } };
  list_groups: { args: Record<string, never>; result: AccountGroup[] };
  create_group: { args: { name: string; color: string }; result: AccountGroup };
  update_group: { args: { groupId: Id; name?: string; color?: string }; result: AccountGroup };
  delete_group: { args: { groupId: Id }; result: null };
  set_account_group: { args: { accountIds: Id[]; groupId: Id | null }; result: null };
  list_shops: { args: { accountId: Id }; result: Shop[] };
  create_account: { args: { platformId: Id; label: string | null }; result: Account };
  finish_login: {
    args: {
      accountId: Id;
      shopName: string;
      platformShopId: string | null;
      externalUserId: string | null;
      loginHint: string | null;
    };
    result: Shop;
  };
  open_login_window: { args: { accountId: Id }; result: LaunchedWindow };
  login_status: { args: { accountId: Id }; result: LoginStatus };
  probe_identity: { args: { accountId: Id }; result: IdentityProbe };
  embed_browser: { args: { accountId: Id }; result: number };
  detach_browser: { args: { accountId: Id }; result: LaunchedWindow };
  start_stream: { args: { accountId: Id } & StreamOptions; result: null };
  stop_stream: { args: { accountId: Id }; result: null };
  browser_frame: {
    args: { accountId: Id; quality: number | null; scale: number | null };
    result: string;
  };
  browser_click: { args: { accountId: Id; x: number; y: number }; result: null };
  browser_key: { args: { accountId: Id; key: string }; result: null };
  browser_text: { args: { accountId: Id; text: string }; result: null };
  browser_scroll: { args: { accountId: Id; dy: number }; result: null };
  browser_input: { args: { accountId: Id; events: InputEvent[] }; result: InputOutcome };
  app_info: { args: Record<string, never>; result: AppInfo };
  stop_browser: { args: { accountId: Id }; result: StoppedBrowser };
  environment_usage: { args: Record<string, never>; result: { environments: EnvironmentUsage[] } };
  /** `tabId` left out: the only dialog that waits. */
  answer_dialog: {
    args: { accountId: Id; tabId: string | null; accept: boolean; promptText: string | null };
    result: AnsweredDialog;
  };
  get_settings: { args: Record<string, never>; result: SettingsList };
  set_setting: {
    args: { key: string; value: number | string };
    result: SettingEntry | TextSettingEntry;
  };
  set_account_proxy: {
    /** `restartWindow`: the person agreed that a visible window restarts on the new exit. */
    args: { accountId: Id; proxy: ProxyInput | null; restartWindow?: boolean };
    result: Account;
  };
  check_proxy: { args: { proxy: ProxyInput } | { accountId: Id }; result: EgressReport };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C]['args'];
export type CommandResult<C extends CommandName> = CommandMap[C]['result'];
