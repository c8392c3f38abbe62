import { useQuery, useQueryClient } from '@tanstack/react-query';
import { App } from 'antd';
import { useEffect } from 'react';
import { listen } from '../../api';
import { accountsQuery } from '../../queries/lists';
import { HEALTH_EVENT, isExitKind } from '../../store/health';
import { exitNotice } from '../accounts/exits';

/** How often the accounts' exits are read while no view lists the accounts more often. */
export const EXIT_POLL_MS = 30000;

/**
 * Keeps the side bar's exit figure current whichever view is shown, and tells the person of an
 * exit's news once, as the native side told it. The event also invalidates the accounts list,
 * so the figure follows the news.
 */
export function useExitWatch(): void {
  const { notification } = App.useApp();
  const client = useQueryClient();
  useQuery({ ...accountsQuery, refetchInterval: EXIT_POLL_MS });
  useEffect(
    () =>
      listen(HEALTH_EVENT, (event) => {
        if (!isExitKind(event.kind)) return;
        const accounts = client.getQueryData(accountsQuery.queryKey) ?? [];
        const label = accounts.find((a) => a.id === event.accountId)?.label ?? `账号 ${event.accountId}`;
        const notice = exitNotice(event, label);
        notification[notice.type]({ message: '出口代理', description: notice.text });
      }),
    [client, notification],
  );
}
