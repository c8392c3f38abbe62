import type { ViewKey } from '../../store/ui';

export interface ViewInfo {
  key: ViewKey;
  /** Shown in the menu and the top bar's crumb. */
  label: string;
  /** Menu group; null keeps the view out of the menu. */
  group: string | null;
}

/** Every view in menu order; the workspace is reached only from the accounts view. */
export const VIEWS: readonly ViewInfo[] = [
  { key: 'overview', label: '总览', group: '工作台' },
  { key: 'accounts', label: '店铺与环境', group: '运营' },
  { key: 'report', label: '数据统计', group: '数据' },
  { key: 'supply', label: '货源映射', group: '货源与订单' },
  { key: 'orders', label: '订单与采购', group: '货源与订单' },
  { key: 'agent', label: '智能助手', group: '智能' },
  { key: 'audit', label: '审计日志', group: '系统' },
  { key: 'settings', label: '设置', group: '系统' },
  { key: 'workspace', label: '隔离浏览器', group: null },
];

export function viewLabel(key: ViewKey): string {
  return VIEWS.find((v) => v.key === key)?.label ?? key;
}

/** The menu's groups in first-appearance order, each with its views in table order. */
export function menuGroups(): { title: string; views: ViewInfo[] }[] {
  const groups: { title: string; views: ViewInfo[] }[] = [];
  for (const view of VIEWS) {
    if (view.group === null) continue;
    let group = groups.find((g) => g.title === view.group);
    if (!group) {
      group = { title: view.group, views: [] };
      groups.push(group);
    }
    group.views.push(view);
  }
  return groups;
}
