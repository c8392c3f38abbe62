import { keepPreviousData, useQuery, useQueryClient, type UseQueryResult } from '@tanstack/react-query';
import { useCallback, useMemo, useState } from 'react';
import { errorText, type Account, type Id, type Platform, type Shop } from '../../api';
import { LISTS_KEY, accountsQuery, platformsQuery, shopsQuery } from '../../queries/lists';
import { ACCOUNT_RELOAD_MS } from './rules';

export interface AccountLists {
  platforms: UseQueryResult<Platform[]>;
  accounts: UseQueryResult<Account[]>;
}

/**
 * The platform and account lists from the page's cache, read again every `reloadMs` while the
 * caller is shown; without it they are read only when missing or no longer current.
 */
export function useAccountLists(reloadMs?: number): AccountLists {
  const poll = reloadMs === undefined ? {} : { refetchInterval: reloadMs };
  return {
    platforms: useQuery({ ...platformsQuery, ...poll }),
    accounts: useQuery({ ...accountsQuery, ...poll }),
  };
}

export interface AccountsData {
  platforms: Platform[];
  accounts: Account[];
  shops: Record<Id, Shop[]>;
  /** True until the first answer (lists or error); later reloads run quietly. */
  loading: boolean;
  /** A failed reading of the lists while it lasts, else the last action's message. */
  error: string | null;
  /** Shows an action's error text, or clears the message with null. */
  setActionError: (text: string | null) => void;
  /** Reads every list again; resolves once they are in. */
  reload: () => Promise<void>;
}

const NO_PLATFORMS: Platform[] = [];
const NO_ACCOUNTS: Account[] = [];
const NO_SHOPS: Record<Id, Shop[]> = {};

/** The accounts view's lists: shown from the cache, then read every ten seconds while it is shown. */
export function useAccountsData(): AccountsData {
  const client = useQueryClient();
  const { platforms, accounts } = useAccountLists(ACCOUNT_RELOAD_MS);
  const ids = useMemo(() => accounts.data?.map((a) => a.id), [accounts.data]);
  const shops = useQuery({
    ...shopsQuery(ids ?? []),
    enabled: ids !== undefined,
    refetchInterval: ACCOUNT_RELOAD_MS,
    // An account added to the list shows no shops for the moment its own are read, rather
    // than the whole card falling back to its placeholder.
    placeholderData: keepPreviousData,
  });
  // A message from the batch start or an action outlives the reloads that follow it.
  const [actionError, setActionError] = useState<string | null>(null);

  const loadFailure = platforms.error ?? accounts.error;
  const reload = useCallback(() => client.invalidateQueries({ queryKey: LISTS_KEY }), [client]);

  return {
    platforms: platforms.data ?? NO_PLATFORMS,
    accounts: accounts.data ?? NO_ACCOUNTS,
    shops: shops.data ?? NO_SHOPS,
    loading: platforms.isPending || accounts.isPending || (accounts.isSuccess && shops.isPending),
    error: loadFailure ? errorText(loadFailure) : actionError,
    setActionError,
    reload,
  };
}
