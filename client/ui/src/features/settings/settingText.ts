/** What the settings view calls each native setting, and the unit shown after its value. */
export const SETTING_TEXT: Record<string, { label: string; unit: string; hint?: string }> = {
  health_interval_seconds: { label: '掉线巡检间隔', unit: '秒' },
  start_concurrency: { label: '最大并发实例', unit: '个' },
  memory_budget_mib: { label: '内存预算', unit: 'MiB', hint: '0 为不限' },
  egress_check_url: { label: '出口检测地址', unit: '', hint: '经代理访问，应以纯文本返回访问者 IP' },
};

/** A setting this page has no text for still shows, under its own key. */
export function settingText(key: string): { label: string; unit: string; hint?: string } {
  return SETTING_TEXT[key] ?? { label: key, unit: '' };
}
