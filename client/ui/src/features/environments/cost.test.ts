import { describe, expect, it } from 'vitest';
import type { EnvironmentUsage } from '../../api';
import { environmentTag } from './cost';

const usage = (over: Partial<EnvironmentUsage>): EnvironmentUsage => ({
  accountId: 1,
  pid: 10,
  headless: true,
  parked: false,
  state: 'ready_headless',
  processes: 4,
  rssBytes: 0,
  pssBytes: 0,
  cpuShare: null,
  dialog: null,
  ...over,
});

describe('environmentTag', () => {
  it.each([
    ['not running', undefined, '未启动'],
    ['starting', usage({ state: 'starting' }), '启动中'],
    ['headed', usage({ headless: false, state: 'ready_headed' }), '运行中 · 有头'],
    ['headless and drawing', usage({}), '运行中 · 无头'],
    ['headless and parked', usage({ parked: true }), '运行中 · 无头 · 已停放'],
  ])('%s', (_, given, text) => {
    expect(environmentTag(given).text).toBe(text);
  });
});
