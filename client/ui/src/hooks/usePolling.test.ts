import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePolling, type PollingOptions } from './usePolling';

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

/** An attempt whose calls finish only when the test says so; it records when each began. */
function controlledAttempt() {
  const starts: number[] = [];
  const signals: AbortSignal[] = [];
  let finish: (() => void) | null = null;
  const attempt = vi.fn((signal: AbortSignal) => {
    starts.push(Date.now());
    signals.push(signal);
    return new Promise<void>((resolve) => (finish = resolve));
  });
  const complete = () => act(async () => finish?.());
  return { attempt, starts, signals, complete };
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe('usePolling', () => {
  it('pauses after each completed attempt, so a slow one is never overlapped', async () => {
    const { attempt, starts, complete } = controlledAttempt();
    renderHook(() => usePolling(attempt, { periodMs: 1000 }));
    expect(starts).toEqual([0]);

    await advance(5000); // still in flight
    expect(starts).toEqual([0]);
    await complete();
    await advance(999);
    expect(starts).toEqual([0]);
    await advance(1);
    expect(starts).toEqual([0, 6000]);
  });

  it('counted from the start keeps the rhythm, and waits for an attempt that overruns it', async () => {
    const { attempt, starts, complete } = controlledAttempt();
    renderHook(() => usePolling(attempt, { periodMs: 1000, from: 'start' }));
    await advance(300);
    await complete();
    await advance(700);
    expect(starts).toEqual([0, 1000]);

    await advance(2500);
    await complete();
    await advance(0);
    expect(starts).toEqual([0, 1000, 3500]);
  });

  it('waits for the first delay, and keeps going after an attempt that throws', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const attempt = vi.fn(() => Promise.reject(new Error('boom')));
    renderHook(() => usePolling(attempt, { firstDelayMs: 400, periodMs: 1000 }));
    await advance(399);
    expect(attempt).toHaveBeenCalledTimes(0);
    await advance(1);
    await advance(1000);
    expect(attempt).toHaveBeenCalledTimes(2);
  });

  it('ends when disabled or unmounted, and tells the attempt in flight', async () => {
    const { attempt, starts, signals, complete } = controlledAttempt();
    const initialProps: PollingOptions = { periodMs: 1000 };
    const { rerender, unmount } = renderHook((options: PollingOptions) => usePolling(attempt, options), {
      initialProps,
    });
    rerender({ periodMs: 1000, enabled: false });
    expect(signals[0]?.aborted).toBe(true);
    await complete();
    await advance(5000);
    expect(starts).toEqual([0]);

    rerender({ periodMs: 1000, enabled: true });
    expect(starts).toEqual([0, 5000]);
    unmount();
    expect(signals[1]?.aborted).toBe(true);
    await complete();
    await advance(5000);
    expect(starts).toEqual([0, 5000]);
  });
});
