import { useCallback, useRef, useState } from 'react';

export interface Busy<K> {
  isBusy: (key: K) => boolean;
  /** Runs `action` unless one for the same key still runs; a repeat is ignored, not queued. */
  run: (key: K, action: () => Promise<void>) => Promise<void>;
}

/**
 * Busy states for slow actions (a browser start takes seconds). The guard is a ref, so a
 * second click that lands before the busy state is drawn is ignored too.
 */
export function useBusy<K extends string | number>(): Busy<K> {
  const running = useRef(new Set<K>());
  const [shown, setShown] = useState<ReadonlySet<K>>(() => new Set());

  const run = useCallback(async (key: K, action: () => Promise<void>) => {
    if (running.current.has(key)) return;
    running.current.add(key);
    setShown(new Set(running.current));
    try {
      await action();
    } finally {
      running.current.delete(key);
      setShown(new Set(running.current));
    }
  }, []);

  const isBusy = useCallback((key: K) => shown.has(key), [shown]);
  return { isBusy, run };
}
