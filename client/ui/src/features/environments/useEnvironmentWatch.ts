import { useCallback, useEffect } from 'react';
import { environmentUsage, listen } from '../../api';
import { usePolling } from '../../hooks/usePolling';
import { useEnvironmentsStore } from '../../store/environments';

/** How often the running environments and their cost are read while the app is open. */
export const USAGE_POLL_MS = 5000;

/** Reads the running environments now; a failed reading keeps the last one. */
export async function refreshEnvironments(): Promise<void> {
  try {
    const { environments } = await environmentUsage();
    useEnvironmentsStore.getState().setUsage(environments);
  } catch {
    // The next poll tries again; the figures shown stay those of the last good reading.
  }
}

/** Keeps the environments' store current: a poll, and the native stop events. */
export function useEnvironmentWatch(): void {
  const attempt = useCallback(() => refreshEnvironments(), []);
  usePolling(attempt, { periodMs: USAGE_POLL_MS, from: 'start' });
  useEffect(
    () =>
      listen('mx-environment', (event) => {
        if (event && typeof event === 'object' && typeof event.accountId === 'number') {
          useEnvironmentsStore.getState().stopped(event);
        }
      }),
    [],
  );
}
