import type { Id } from '../../api';

export type QueueItemState = 'waiting' | 'starting' | 'started' | 'failed' | 'cancelled';

export interface QueueItem {
  accountId: Id;
  label: string;
  state: QueueItemState;
  /** Why the start failed. */
  error?: string;
}

export interface StartQueueOptions {
  /** How many starts run at once; at least one. */
  concurrency: number;
  start: (accountId: Id) => Promise<unknown>;
  /** Every change of any item, with the whole list as it is now. */
  onChange: (items: QueueItem[]) => void;
  errorText: (err: unknown) => string;
}

export interface StartQueue {
  /** Cancels every start that has not begun; those under way finish. */
  cancel: () => void;
  /** The list once every item has ended (started, failed or cancelled). */
  done: Promise<QueueItem[]>;
}

/** Starts the accounts' environments in order, at most `concurrency` at a time. */
export function runStartQueue(accounts: { id: Id; label: string }[], options: StartQueueOptions): StartQueue {
  let items: QueueItem[] = accounts.map((a) => ({ accountId: a.id, label: a.label, state: 'waiting' }));
  const update = (index: number, change: Partial<QueueItem>) => {
    items = items.map((item, i) => (i === index ? { ...item, ...change } : item));
    options.onChange(items);
  };
  let next = 0;

  async function worker() {
    for (;;) {
      // Claimed before any await, so two workers never take the same item.
      while (next < items.length && items[next]!.state !== 'waiting') next += 1;
      if (next >= items.length) return;
      const index = next++;
      update(index, { state: 'starting' });
      try {
        await options.start(items[index]!.accountId);
        update(index, { state: 'started' });
      } catch (err) {
        update(index, { state: 'failed', error: options.errorText(err) });
      }
    }
  }

  options.onChange(items);
  const workers = Math.max(1, Math.min(Math.floor(options.concurrency) || 1, items.length));
  const done = Promise.all(Array.from({ length: workers }, worker)).then(() => items);
  return {
    cancel: () => {
      if (!items.some((item) => item.state === 'waiting')) return;
      items = items.map((item) => (item.state === 'waiting' ? { ...item, state: 'cancelled' } : item));
      options.onChange(items);
    },
    done,
  };
}

/** How far a queue has come. */
export function queueProgress(items: QueueItem[]) {
  const count = (state: QueueItemState) => items.filter((item) => item.state === state).length;
  const ended = count('started') + count('failed') + count('cancelled');
  return {
    total: items.length,
    ended,
    started: count('started'),
    failed: count('failed'),
    cancelled: count('cancelled'),
    running: count('starting'),
    waiting: count('waiting'),
    percent: items.length === 0 ? 100 : Math.round((ended / items.length) * 100),
  };
}
