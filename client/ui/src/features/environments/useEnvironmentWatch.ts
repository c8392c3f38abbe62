import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { listen, type EnvironmentUsage, type Id } from '../../api';
import { environmentsQuery } from '../../queries/lists';
import { useEnvironmentsStore } from '../../store/environments';

/** How often the running environments and their cost are read while the app is open. */
export const USAGE_POLL_MS = 5000;

const byAccount = (list: EnvironmentUsage[]): Record<Id, EnvironmentUsage> =>
  Object.fromEntries(list.map((u) => [u.accountId, u]));
const NONE: Record<Id, EnvironmentUsage> = {};

/** The running environments by account, as the last good reading saw them. */
export function useEnvironmentUsage(): Record<Id, EnvironmentUsage> {
  return useQuery({ ...environmentsQuery, select: byAccount }).data ?? NONE;
}

/** Keeps the running environments current while the frame is shown, and notes why one stopped. */
export function useEnvironmentWatch(): void {
  useQuery({ ...environmentsQuery, refetchInterval: USAGE_POLL_MS });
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
