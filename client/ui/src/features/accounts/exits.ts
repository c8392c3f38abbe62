import type { Account, AccountProxy, ExitState, HealthEvent } from '../../api';

/** The accounts as far as their exits go: enough for the side bar's figure. */
export type ExitAccount = Pick<Account, 'id' | 'proxy'>;

/** "healthy / set": proxied accounts whose exit lets traffic out, of all proxied ones; "—" without any. */
export function exitFigure(accounts: ExitAccount[]): string {
  const proxied = accounts.filter((a) => a.proxy !== null);
  if (proxied.length === 0) return '—';
  const healthy = proxied.filter((a) => a.proxy?.exit?.state === 'up').length;
  return `${healthy} / ${proxied.length}`;
}

export const EXIT_TAGS: Record<ExitState, { text: string; color: string }> = {
  up: { text: '出口正常', color: 'success' },
  down: { text: '出口不通', color: 'error' },
  unknown: { text: '未检测', color: 'default' },
};

/** What a row or card shows of a proxy's exit: its state and the address it was last seen on. */
export function exitView(proxy: AccountProxy | null): { tag: (typeof EXIT_TAGS)[ExitState]; address: string } | null {
  if (!proxy) return null;
  const exit = proxy.exit ?? null;
  return { tag: EXIT_TAGS[exit?.state ?? 'unknown'], address: exit?.address ?? '—' };
}

/** How the person hears of an exit's news: a warning while something is wrong, else a success. */
export function exitNotice(event: HealthEvent, label: string): { type: 'warning' | 'success'; text: string } {
  const type = event.recovery ? 'success' : 'warning';
  return { type, text: `${label}：${event.note}` };
}
