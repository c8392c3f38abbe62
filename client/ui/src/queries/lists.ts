import { queryOptions } from '@tanstack/react-query';
import { environmentUsage, listAccounts, listGroups, listPlatforms, listShops, type Id, type Shop } from '../api';

// The lists the page reads from the native side, each under one key of the query cache. Views
// observe them; whoever changes what a list shows invalidates its key, and native events do
// the same (events.ts).

/** The prefix of the platform, account and shop lists: invalidating it reloads all three. */
export const LISTS_KEY = ['lists'] as const;
export const PLATFORMS_KEY = ['lists', 'platforms'] as const;
export const ACCOUNTS_KEY = ['lists', 'accounts'] as const;
export const SHOPS_KEY = ['lists', 'shops'] as const;
export const GROUPS_KEY = ['lists', 'groups'] as const;
export const TRASH_KEY = ['lists', 'trash'] as const;
export const ENVIRONMENTS_KEY = ['environments'] as const;

/**
 * How long a list counts as current: a view opened within this time of the last answer shows it
 * without asking again. It matches the accounts view's reload, so moving between the views that
 * show the same lists asks once.
 */
export const LIST_FRESH_MS = 10_000;
/** The running environments' reading is current for as long as the frame's poll takes to renew it. */
export const USAGE_FRESH_MS = 5000;

export const platformsQuery = queryOptions({
  queryKey: PLATFORMS_KEY,
  queryFn: () => listPlatforms(),
  staleTime: LIST_FRESH_MS,
});

export const accountsQuery = queryOptions({
  queryKey: ACCOUNTS_KEY,
  queryFn: () => listAccounts(),
  staleTime: LIST_FRESH_MS,
});

export const groupsQuery = queryOptions({
  queryKey: GROUPS_KEY,
  queryFn: () => listGroups(),
  staleTime: LIST_FRESH_MS,
});

/** The deleted accounts ("最近删除"). */
export const trashQuery = queryOptions({
  queryKey: TRASH_KEY,
  queryFn: () => listAccounts(null, { trash: true }),
  staleTime: LIST_FRESH_MS,
});

/**
 * The shops of the given accounts, read together. An account whose shops cannot be read shows
 * none rather than failing the whole list.
 */
export const shopsQuery = (accountIds: readonly Id[]) =>
  queryOptions({
    queryKey: [...SHOPS_KEY, accountIds] as const,
    queryFn: async (): Promise<Record<Id, Shop[]>> => {
      const lists = await Promise.all(accountIds.map((id) => listShops(id).catch(() => [] as Shop[])));
      return Object.fromEntries(accountIds.map((id, i) => [id, lists[i] ?? []]));
    },
    staleTime: LIST_FRESH_MS,
  });

export const environmentsQuery = queryOptions({
  queryKey: ENVIRONMENTS_KEY,
  queryFn: async () => (await environmentUsage()).environments,
  staleTime: USAGE_FRESH_MS,
});
