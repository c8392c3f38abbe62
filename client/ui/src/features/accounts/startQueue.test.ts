import { describe, expect, it } from 'vitest';
import { queueProgress, runStartQueue, type QueueItem } from './startQueue';

/** A start per account that ends only when the test says so. */
function controlledStarts() {
  const pending = new Map<number, { resolve: () => void; reject: (e: unknown) => void }>();
  let running = 0;
  let most = 0;
  const begun: number[] = [];
  const start = (id: number) =>
    new Promise<void>((resolve, reject) => {
      begun.push(id);
      running += 1;
      most = Math.max(most, running);
      const end = () => (running -= 1);
      pending.set(id, {
        resolve: () => (end(), resolve()),
        reject: (e) => (end(), reject(e)),
      });
    });
  const settle = async (id: number, error?: string) => {
    const p = pending.get(id);
    if (!p) throw new Error(`${id} has not begun`);
    if (error === undefined) p.resolve();
    else p.reject(error);
    await Promise.resolve();
    await Promise.resolve();
  };
  return { start, settle, begun, most: () => most };
}

const accounts = (ids: number[]) => ids.map((id) => ({ id, label: `账号 ${id}` }));

describe('the start queue', () => {
  it.each([1, 2, 3])('never runs more than %i at once, and starts them all in order', async (concurrency) => {
    const starts = controlledStarts();
    let last: QueueItem[] = [];
    const queue = runStartQueue(accounts([1, 2, 3, 4, 5]), {
      concurrency,
      start: starts.start,
      onChange: (items) => (last = items),
      errorText: String,
    });
    expect(starts.begun).toEqual([1, 2, 3].slice(0, concurrency));
    for (let id = 1; id <= 5; id += 1) await starts.settle(id, id === 2 ? '没起来' : undefined);
    const items = await queue.done;
    expect(starts.begun).toEqual([1, 2, 3, 4, 5]);
    expect(starts.most()).toBe(concurrency);
    expect(items.map((i) => i.state)).toEqual(['started', 'failed', 'started', 'started', 'started']);
    expect(items[1]!.error).toBe('没起来');
    expect(last).toBe(items);
  });

  it('cancels what has not begun and lets the starts under way finish', async () => {
    const starts = controlledStarts();
    const queue = runStartQueue(accounts([1, 2, 3, 4]), {
      concurrency: 2,
      start: starts.start,
      onChange: () => {},
      errorText: String,
    });
    queue.cancel();
    await starts.settle(1);
    await starts.settle(2);
    const items = await queue.done;
    expect(starts.begun).toEqual([1, 2]);
    expect(items.map((i) => i.state)).toEqual(['started', 'started', 'cancelled', 'cancelled']);
    expect(queueProgress(items)).toMatchObject({ total: 4, ended: 4, started: 2, cancelled: 2, percent: 100 });
  });

  it('treats a setting below one as one at a time, and an empty list as done', async () => {
    const starts = controlledStarts();
    const queue = runStartQueue(accounts([1, 2]), {
      concurrency: 0,
      start: starts.start,
      onChange: () => {},
      errorText: String,
    });
    expect(starts.begun).toEqual([1]);
    await starts.settle(1);
    await starts.settle(2);
    await queue.done;
    expect(starts.most()).toBe(1);
    await expect(
      runStartQueue([], { concurrency: 2, start: starts.start, onChange: () => {}, errorText: String }).done,
    ).resolves.toEqual([]);
  });
});
