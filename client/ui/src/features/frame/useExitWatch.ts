import { App } from 'antd';
import { useCallback, useEffect } from 'react';
import { listAccounts, listen } from '../../api';
import { usePolling } from '../../hooks/usePolling';
import { exitNotice, useExitsStore } from '../../store/exits';
import { HEALTH_EVENT, isExitKind } from '../../store/health';

/** How often the accounts' exits are read while no view lists the accounts. */
export const EXIT_POLL_MS = 30000;

/** Reads the accounts' exits now; a failed reading keeps the last one. */
async function refreshExits(): Promise<void> {
  try {
    useExitsStore.getState().setAccounts(await listAccounts());
  } catch {
    // The next poll tries again.
  }
}

/**
 * Keeps the side bar's exit figure current whichever view is shown, and tells the person of an
 * exit's news once, as the native side told it.
 */
export function useExitWatch(): void {
  const { notification } = App.useApp();
  const attempt = useCallback(() => refreshExits(), []);
  usePolling(attempt, { periodMs: EXIT_POLL_MS, from: 'start' });
  useEffect(
    () =>
      listen(HEALTH_EVENT, (event) => {
        if (!isExitKind(event.kind)) return;
        const label = useExitsStore.getState().labels[event.accountId] ?? `账号 ${event.accountId}`;
        const notice = exitNotice(event, label);
        notification[notice.type]({ message: '出口代理', description: notice.text });
        void refreshExits();
      }),
    [notification],
  );
}
