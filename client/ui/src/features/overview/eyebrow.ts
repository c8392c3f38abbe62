/** Weekday names, Sunday first, indexed by `Date.getDay()`. */
export const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'] as const;

const pad2 = (n: number) => String(n).padStart(2, '0');

/** "YYYY-MM-DD <weekday> · 本地模式" in local time. */
export function overviewEyebrow(now: Date): string {
  const date = `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
  return `${date} ${WEEKDAYS[now.getDay()]} · 本地模式`;
}
