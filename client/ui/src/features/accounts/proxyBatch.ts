import type { Account, Id, ProxyInput, ProxyScheme } from '../../api';

/** One line of the batch as the page read it: the proxy it names, or why it names none. */
export type BatchLine = { line: number; proxy: ProxyInput } | { line: number; error: string };

const SCHEMES: readonly ProxyScheme[] = ['http', 'https', 'socks5'];

function decoded(part: string): string | null {
  try {
    return decodeURIComponent(part);
  } catch {
    return null;
  }
}

/**
 * Reads one `scheme://[user:pass@]host:port` address. Only the shape is read here: whether the
 * host, the port's range and the credentials are acceptable is the native side's to say, so
 * one rule decides for the dialog and the batch alike.
 */
export function parseProxyUrl(text: string): ProxyInput | string {
  const match = /^([A-Za-z0-9]+):\/\/(.*)$/.exec(text);
  if (!match) return '应为 协议://[用户名:密码@]地址:端口';
  const scheme = (match[1] ?? '').toLowerCase() as ProxyScheme;
  if (!SCHEMES.includes(scheme)) return `不支持的协议 ${match[1] ?? ''}（只支持 http、https、socks5）`;
  let rest = (match[2] ?? '').replace(/\/$/, '');
  let username: string | null = null;
  let password: string | null = null;
  // The last "@" ends the credentials: a password may hold one, the address never does.
  const at = rest.lastIndexOf('@');
  if (at >= 0) {
    const credentials = rest.slice(0, at);
    rest = rest.slice(at + 1);
    const colon = credentials.indexOf(':');
    const user = decoded(colon >= 0 ? credentials.slice(0, colon) : credentials);
    const pass = colon >= 0 ? decoded(credentials.slice(colon + 1)) : '';
    if (user === null || pass === null) return '用户名或密码的 % 编码有误';
    username = user === '' ? null : user;
    password = pass === '' ? null : pass;
  }
  const hostPort = /^(\[[^\]]*\]|[^:/[\]]+):(\d+)$/.exec(rest);
  if (!hostPort) return '缺少地址或端口';
  const input: ProxyInput = { scheme, host: hostPort[1] ?? '', port: Number(hostPort[2]) };
  // The line says everything about the proxy: no credentials in it means none stored.
  if (username !== null || password !== null || scheme !== 'socks5') {
    input.username = username;
    input.password = password;
  }
  return input;
}

/** The batch text, one address per line; blank lines are skipped but keep their numbers. */
export function parseProxyLines(text: string): BatchLine[] {
  const out: BatchLine[] = [];
  text.split(/\r?\n/).forEach((raw, i) => {
    const trimmed = raw.trim();
    if (trimmed === '') return;
    const parsed = parseProxyUrl(trimmed);
    out.push(typeof parsed === 'string' ? { line: i + 1, error: parsed } : { line: i + 1, proxy: parsed });
  });
  return out;
}

/** What became of one line. */
export interface BatchResult {
  line: number;
  /** The account the line was for; none when there were more lines than accounts. */
  accountId: Id | null;
  label: string;
  ok: boolean;
  /** The address set, or the error (the page's own or the native side's). */
  text: string;
}

/**
 * Applies the lines to the accounts in order, one line per account, one call at a time. A bad
 * line stores nothing and its account keeps its proxy; the lines after it go on.
 */
export async function applyProxyLines(
  lines: BatchLine[],
  accounts: Pick<Account, 'id' | 'label'>[],
  set: (accountId: Id, proxy: ProxyInput) => Promise<unknown>,
  errorOf: (err: unknown) => string,
): Promise<BatchResult[]> {
  const results: BatchResult[] = [];
  for (const [i, line] of lines.entries()) {
    const account = accounts[i];
    if (!account) {
      results.push({
        line: line.line,
        accountId: null,
        label: '—',
        ok: false,
        text: '没有对应的账号（选中的账号比行少）',
      });
      continue;
    }
    const base = { line: line.line, accountId: account.id, label: account.label };
    if ('error' in line) {
      results.push({ ...base, ok: false, text: line.error });
      continue;
    }
    try {
      await set(account.id, line.proxy);
      results.push({ ...base, ok: true, text: `${line.proxy.scheme}://${line.proxy.host}:${line.proxy.port}` });
    } catch (err) {
      results.push({ ...base, ok: false, text: errorOf(err) });
    }
  }
  return results;
}
