export interface InterceptionRule {
  action: string;
  /** Blocked actions are always handed to a person. */
  blocked: boolean;
}

export const INTERCEPTION_RULES: readonly InterceptionRule[] = [
  { action: '提交订单', blocked: true },
  { action: '支付', blocked: true },
  { action: '确认收货', blocked: true },
  { action: '退款', blocked: true },
  { action: '浏览 / 采集', blocked: false },
];
