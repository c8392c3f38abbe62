import { useCallback, useEffect, useRef, useState } from 'react';
import {
  errorText,
  listAccounts,
  listPlatforms,
  listShops,
  listen,
  type Account,
  type Id,
  type Platform,
  type Shop,
} from '../../api';
import { usePolling } from '../../hooks/usePolling';
import { useExitsStore } from '../../store/exits';
import { HEALTH_EVENT, useHealthStore } from '../../store/health';
import { ACCOUNT_RELOAD_MS } from './rules';

export interface ViewError {
  text: string;
  /**
   * Where it came from. A successful reload clears only a loading error: a message from
   * the batch start or an action must survive the reload that follows it.
   */
  source: 'load' | 'action';
}

export interface AccountsData {
  platforms: Platform[];
  accounts: Account[];
  shops: Record<Id, Shop[]>;
  /** True until the first answer (lists or error); later reloads run quietly. */
  loading: boolean;
  error: ViewError | null;
  /** Shows an action's error text, or clears the message with null. */
  setActionError: (text: string | null) => void;
  reload: () => Promise<void>;
}

/** The view's lists: loaded on entry, then every ten seconds while the view is shown. */
export function useAccountsData(): AccountsData {
  const [platforms, setPlatforms] = useState<Platform[]>([]);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [shops, setShops] = useState<Record<Id, Shop[]>>({});
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<ViewError | null>(null);
  const alive = useRef(true);
  // A reload that started earlier but ends later must not overwrite newer lists.
  const latest = useRef(0);

  const reload = useCallback(async () => {
    const run = ++latest.current;
    try {
      const [nextPlatforms, nextAccounts] = await Promise.all([listPlatforms(), listAccounts()]);
      const shopLists = await Promise.all(nextAccounts.map((a) => listShops(a.id).catch(() => [] as Shop[])));
      if (!alive.current || run !== latest.current) return;
      setPlatforms(nextPlatforms);
      setAccounts(nextAccounts);
      useHealthStore.getState().reconcile(nextAccounts);
      useExitsStore.getState().setAccounts(nextAccounts);
      setShops(Object.fromEntries(nextAccounts.map((a, i) => [a.id, shopLists[i] ?? []])));
      setError((current) => (current?.source === 'load' ? null : current));
    } catch (err) {
      if (!alive.current || run !== latest.current) return;
      setError({ text: errorText(err), source: 'load' });
    } finally {
      if (alive.current && run === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  usePolling(reload, { periodMs: ACCOUNT_RELOAD_MS, from: 'start' });
  // A session the monitor found lost has changed the account's state: show it now.
  useEffect(() => listen(HEALTH_EVENT, () => void reload()), [reload]);

  const setActionError = useCallback((text: string | null) => {
    setError(text === null ? null : { text, source: 'action' });
  }, []);

  return { platforms, accounts, shops, loading, error, setActionError, reload };
}
