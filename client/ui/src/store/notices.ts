import { create } from 'zustand';
import type { EnvironmentEvent, HealthEvent, HealthKind, Id } from '../api';
import { stopNote } from '../features/environments/cost';

/**
 * What the bell tells of: a sign-in lost or back, an exit down, back or changed, a question of the
 * page that nobody answers, a budget stop.
 */
export type NoticeKind =
  | Extract<HealthKind, 'dropped' | 'back' | 'exit_down' | 'exit_back' | 'exit_changed' | 'dialog_waiting'>
  | 'budget_stop';

export interface Notice {
  /** Ascending in the order they arrived. */
  id: number;
  accountId: Id;
  kind: NoticeKind;
  /** What the person reads, as the native side wrote it. */
  text: string;
  at: string;
}

/** The notices kept for this run; older ones drop out. */
export const NOTICE_LIMIT = 200;

export const NOTICE_TITLES: Record<NoticeKind, string> = {
  dropped: '登录掉线',
  back: '登录恢复',
  exit_down: '出口不通',
  exit_back: '出口恢复',
  exit_changed: '出口变更',
  dialog_waiting: '页面等待回应',
  budget_stop: '内存预算停止',
};

const HEALTH_NOTICES: readonly HealthKind[] = [
  'dropped',
  'back',
  'exit_down',
  'exit_back',
  'exit_changed',
  'dialog_waiting',
];

/** The notice a health change gives; none for the kinds the bell does not tell of. */
export function healthNotice(event: HealthEvent): Omit<Notice, 'id'> | null {
  if (!HEALTH_NOTICES.includes(event.kind)) return null;
  return { accountId: event.accountId, kind: event.kind as NoticeKind, text: event.note, at: event.at };
}

/** The notice of an environment the memory budget stopped; none for the user's own stop. */
export function stopNotice(event: EnvironmentEvent, at: string): Omit<Notice, 'id'> | null {
  const text = stopNote(event);
  return text ? { accountId: event.accountId, kind: 'budget_stop', text, at } : null;
}

interface NoticeState {
  /** Newest first. */
  notices: Notice[];
  /** The id of the newest notice the person has seen. */
  readUpTo: number;
  nextId: number;
  add: (notice: Omit<Notice, 'id'> | null) => void;
  markRead: () => void;
}

export const useNoticeStore = create<NoticeState>()((set) => ({
  notices: [],
  readUpTo: 0,
  nextId: 1,
  add: (notice) =>
    set((s) =>
      notice
        ? { notices: [{ ...notice, id: s.nextId }, ...s.notices].slice(0, NOTICE_LIMIT), nextId: s.nextId + 1 }
        : s,
    ),
  markRead: () => set((s) => ({ readUpTo: s.nextId - 1 })),
}));

export const useUnreadCount = (): number => useNoticeStore((s) => s.notices.filter((n) => n.id > s.readUpTo).length);
