import { QueryCache, QueryClient, matchQuery, type Query } from '@tanstack/react-query';
import type { Account, EnvironmentUsage } from '../api';
import { useEnvironmentsStore } from '../store/environments';
import { useHealthStore } from '../store/health';
import { ACCOUNTS_KEY, ENVIRONMENTS_KEY } from './lists';

/**
 * What follows an answer the cache accepted. An answer that a newer fetch overtook is never
 * accepted, so an older list cannot undo what a newer one or an event said.
 */
function answered(data: unknown, query: Query<unknown, unknown, unknown>): void {
  if (matchQuery({ queryKey: ACCOUNTS_KEY, exact: true }, query)) {
    // A mark of a lost sign-in ends once the list shows the account signed in again.
    useHealthStore.getState().reconcile(data as Account[]);
  } else if (matchQuery({ queryKey: ENVIRONMENTS_KEY, exact: true }, query)) {
    useEnvironmentsStore.getState().running(data as EnvironmentUsage[]);
  }
}

/** The frame's cache of the native side's lists; it lives as long as the signed-in frame. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    queryCache: new QueryCache({ onSuccess: answered }),
    defaultOptions: {
      queries: {
        // The native side is on this machine: the browser's idea of being online says nothing
        // about it. A failed read is not repeated at once; the next poll or event asks again.
        networkMode: 'always',
        retry: false,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        // Polls go on while the window is hidden, as the sign-in health needs.
        refetchIntervalInBackground: true,
      },
      mutations: { networkMode: 'always', retry: false },
    },
  });
}
