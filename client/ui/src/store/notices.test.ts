import { beforeEach, describe, expect, it } from 'vitest';
import type { HealthEvent, HealthKind } from '../api';
import { healthNotice, stopNotice, useNoticeStore } from './notices';

const health = (kind: HealthKind, accountId = 3): HealthEvent => ({
  accountId,
  kind,
  recovery: kind === 'back' || kind === 'answers_again' || kind === 'exit_back',
  state: 'normal',
  note: `note ${kind}`,
  at: '2024-06-02T10:00:00+08:00',
});

beforeEach(() => useNoticeStore.setState({ notices: [], readUpTo: 0, nextId: 1 }));

describe('the notices of the run', () => {
  it.each<[HealthKind, boolean]>([
    ['dropped', true],
    ['back', true],
    ['exit_down', true],
    ['exit_back', true],
    ['exit_changed', true],
    ['dialog_waiting', true],
    ['silent', false],
    ['answers_again', false],
    ['dialog_gone', false],
  ])('a %s change is a notice: %s', (kind, told) => {
    expect(healthNotice(health(kind)) !== null).toBe(told);
  });

  it('tells of a budget stop and not of the user’s own', () => {
    expect(stopNotice({ accountId: 4, state: 'stopped', reason: 'user' }, 'now')).toBeNull();
    expect(
      stopNotice(
        {
          accountId: 4,
          state: 'stopped',
          reason: 'memory_budget',
          totalPssBytes: 3 * 2 ** 30,
          budgetBytes: 2 * 2 ** 30,
        },
        'now',
      ),
    ).toEqual({
      accountId: 4,
      kind: 'budget_stop',
      text: '内存超出预算，已自动停止（合计 3.0 GB，预算 2.0 GB）',
      at: 'now',
    });
  });

  it('keeps them newest first and counts what came after the last look', () => {
    const { add, markRead } = useNoticeStore.getState();
    add(healthNotice(health('dropped', 1)));
    add(healthNotice(health('silent', 1)));
    add(healthNotice(health('exit_down', 2)));
    expect(useNoticeStore.getState().notices.map((n) => n.kind)).toEqual(['exit_down', 'dropped']);
    const unread = () => {
      const s = useNoticeStore.getState();
      return s.notices.filter((n) => n.id > s.readUpTo).length;
    };
    expect(unread()).toBe(2);
    markRead();
    expect(unread()).toBe(0);
    add(healthNotice(health('back', 1)));
    expect(unread()).toBe(1);
    expect(useNoticeStore.getState().notices[0]?.text).toBe('note back');
  });
});
