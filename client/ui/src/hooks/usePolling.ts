import { useEffect } from 'react';

/** One attempt of a poll; `signal` is aborted once the poll has ended (view left, disabled). */
export type PollAttempt = (signal: AbortSignal) => Promise<void>;

export interface PollingOptions {
  /** Polling runs only while this holds; false ends it. Default true. */
  enabled?: boolean;
  /** Pause before the first attempt; 0, the default, asks at once. */
  firstDelayMs?: number;
  /** Time from one attempt to the next. */
  periodMs: number;
  /**
   * Where the period is counted from: the end of the previous attempt (the default), or its
   * start, which keeps a steady rhythm while attempts are quick. Either way an attempt never
   * starts before the previous one has completed.
   */
  from?: 'end' | 'start';
}

/**
 * Runs `attempt` now (or after `firstDelayMs`) and then again every `periodMs` until the
 * component unmounts or `enabled` turns false. A new `attempt` (pass a stable one, e.g. from
 * useCallback) or new options start the poll afresh.
 */
export function usePolling(attempt: PollAttempt, options: PollingOptions): void {
  const { enabled = true, firstDelayMs = 0, periodMs, from = 'end' } = options;

  useEffect(() => {
    if (!enabled) return;
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;

    const run = async () => {
      timer = undefined;
      const started = Date.now();
      try {
        await attempt(controller.signal);
      } catch (err) {
        // Attempts handle their own failures; one that escapes must not end the polling.
        console.error('poll attempt failed', err);
      }
      if (controller.signal.aborted) return;
      const wait = from === 'start' ? Math.max(0, periodMs - (Date.now() - started)) : periodMs;
      timer = setTimeout(() => void run(), wait);
    };

    if (firstDelayMs > 0) timer = setTimeout(() => void run(), firstDelayMs);
    else void run();

    return () => {
      controller.abort();
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [attempt, enabled, firstDelayMs, periodMs, from]);
}
