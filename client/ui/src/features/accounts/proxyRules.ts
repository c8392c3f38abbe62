import type { AccountProxy, EgressReport, ProxyInput, ProxyScheme } from '../../api';

/** The proxy form's fields as the person types them. */
export interface ProxyFields {
  scheme: ProxyScheme;
  host: string;
  port: number | null;
  username: string;
  /** Empty keeps a stored password. */
  password: string;
  /** Removes the stored password (the field itself is then ignored). */
  clearPassword: boolean;
}

export const SCHEME_OPTIONS: { label: string; value: ProxyScheme }[] = [
  { label: 'HTTP', value: 'http' },
  { label: 'HTTPS', value: 'https' },
  { label: 'SOCKS5', value: 'socks5' },
];

export function proxyFields(stored: AccountProxy | null): ProxyFields {
  return {
    scheme: stored?.scheme ?? 'http',
    host: stored?.host ?? '',
    port: stored?.port ?? null,
    username: stored?.username ?? '',
    password: '',
    clearPassword: false,
  };
}

/** Only http and https proxies take a user name and password. */
export const takesCredentials = (scheme: ProxyScheme): boolean => scheme !== 'socks5';

export const canSaveProxy = (fields: ProxyFields): boolean => fields.host.trim() !== '' && fields.port !== null;

/** Nothing typed that names a proxy: the account leaves from the machine's own address. */
export const isBlankProxy = (fields: ProxyFields): boolean => fields.host.trim() === '' && fields.port === null;

/** What a check answered, as the person reads it. */
export const egressText = (report: EgressReport): string => `出口地址 ${report.exit_address} · ${report.latency_ms} ms`;

/**
 * What `set_account_proxy` is sent. A password left empty is left out, so the stored one stays;
 * clearing sends null. A SOCKS5 proxy carries no credentials.
 */
export function proxyInput(fields: ProxyFields): ProxyInput {
  const input: ProxyInput = { scheme: fields.scheme, host: fields.host.trim(), port: fields.port ?? 0 };
  if (!takesCredentials(fields.scheme)) return input;
  input.username = fields.username === '' ? null : fields.username;
  if (fields.clearPassword) input.password = null;
  else if (fields.password !== '') input.password = fields.password;
  return input;
}

/**
 * Whether a check of the form must use the account's stored proxy (its password is not on the
 * page): the form still says what is stored and no new password was typed.
 */
export function checksStoredProxy(fields: ProxyFields, stored: AccountProxy | null): boolean {
  if (!stored?.has_password || fields.password !== '' || fields.clearPassword) return false;
  const same = proxyFields(stored);
  return (
    fields.scheme === same.scheme &&
    fields.host.trim() === same.host &&
    fields.port === same.port &&
    fields.username === same.username
  );
}

/** "scheme://host:port" for a row, without credentials; the machine's own exit when none. */
export const proxyText = (proxy: AccountProxy | null): string =>
  proxy ? `${proxy.scheme}://${proxy.host}:${proxy.port}` : '本机出口';
