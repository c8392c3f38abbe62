import type { Account, Shop } from '../../api';
import { cardTitle } from './rules';

/** What deleting takes with it, said before every delete. */
export const DELETE_CONFIRM = '删除后该店铺的登录状态和环境数据一并清除';

/** Where a deleted account waits, and for how long. */
export const TRASH_NOTE = '删除的账号在「最近删除」中保留 7 天，期间可以恢复，之后彻底删除。';

export const PURGE_CONFIRM = '彻底删除后无法恢复：店铺记录、出口代理密码和环境目录都会删除。';

/** The confirmation's title: the shop named for one, the count for a batch. */
export function deleteTitle(accounts: Account[], shops: Record<number, Shop[]>): string {
  const [only] = accounts;
  if (accounts.length === 1 && only) return `删除「${cardTitle(only, shops[only.id] ?? [])}」？`;
  return `删除选中的 ${accounts.length} 个店铺？`;
}
