import type { QueryClient } from '@tanstack/react-query';
import { listen, type EnvironmentUsage } from '../api';
import { ACCOUNTS_KEY, ENVIRONMENTS_KEY } from './lists';

/**
 * Invalidates the lists each native event makes out of date, so the views that show them ask
 * again at once. Returns the function that stops listening.
 */
export function invalidateOnEvents(client: QueryClient): () => void {
  const stops = [
    // The health monitor has changed an account's state, or seen its exit come or go.
    listen('mx-health', () => void client.invalidateQueries({ queryKey: ACCOUNTS_KEY })),
    listen('mx-environment', (event) => {
      if (!event || typeof event !== 'object' || typeof event.accountId !== 'number') return;
      // Gone from the running ones at once; the reading that follows confirms it.
      client.setQueryData<EnvironmentUsage[]>(ENVIRONMENTS_KEY, (list) =>
        list?.filter((u) => u.accountId !== event.accountId),
      );
      void client.invalidateQueries({ queryKey: ENVIRONMENTS_KEY });
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
