import { create } from 'zustand';
import type { Account, EventName, HealthEvent, HealthKind, Id } from '../api';

export type { HealthEvent } from '../api';

/** The native event that tells of a change in an account's sign-in health. */
export const HEALTH_EVENT = 'mx-health' satisfies EventName;

/** News of an account's exit rather than of its sign-in. */
export const isExitKind = (kind: HealthKind): boolean => kind.startsWith('exit_');

/** Accounts that need a person, by id: the event that said so. */
export type HealthMarks = Record<Id, HealthEvent>;

/**
 * The marks after one event: a recovery (as the native side judged it) clears the account's
 * mark, anything else sets it. An exit's news leaves the sign-in marks alone: its state is shown
 * with the exit. A question's end clears only the mark of the question: a lost sign-in stays.
 */
export function applyHealth(marks: HealthMarks, event: HealthEvent): HealthMarks {
  if (isExitKind(event.kind)) return marks;
  if (event.kind === 'dialog_gone' && marks[event.accountId]?.kind !== 'dialog_waiting') return marks;
  const next = { ...marks };
  if (event.recovery) delete next[event.accountId];
  else next[event.accountId] = event;
  return next;
}

/**
 * The marks still standing once the list is known: a mark of a lost sign-in ends when the
 * account shows signed in again (the user signed in before the next look), and a mark of an
 * account that is gone ends with it.
 */
export function standingMarks(marks: HealthMarks, accounts: Pick<Account, 'id' | 'state'>[]): HealthMarks {
  const next: HealthMarks = {};
  for (const account of accounts) {
    const mark = marks[account.id];
    if (!mark) continue;
    if (mark.state === 'need_login' && account.state === 'normal') continue;
    next[account.id] = mark;
  }
  return next;
}

interface HealthState {
  marks: HealthMarks;
  apply: (event: HealthEvent) => void;
  reconcile: (accounts: Pick<Account, 'id' | 'state'>[]) => void;
}

export const useHealthStore = create<HealthState>()((set) => ({
  marks: {},
  apply: (event) => set((s) => ({ marks: applyHealth(s.marks, event) })),
  reconcile: (accounts) => set((s) => ({ marks: standingMarks(s.marks, accounts) })),
}));

/** How many accounts need a person: the top bar's and the overview's count. */
export const useHealthCount = (): number => useHealthStore((s) => Object.keys(s.marks).length);
