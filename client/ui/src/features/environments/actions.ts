import { useQueryClient } from '@tanstack/react-query';
import { detachBrowser, embedBrowser, openLoginWindow, stopBrowser } from '../../api';
import { ENVIRONMENTS_KEY } from '../../queries/lists';
import { useAccountAction } from '../../queries/useAccountAction';

// The slow actions on an account's browser, shared by the accounts view and the workspace: one
// started in either shows as running in both.

export const useOpenLoginWindow = () => useAccountAction('open-login-window', openLoginWindow);

export const useDetachBrowser = () => useAccountAction('detach-browser', detachBrowser);

export const useEmbedBrowser = () => useAccountAction('embed-browser', embedBrowser);

/** Stops the browser; it counts as stopping until the running environments have been read again. */
export function useStopBrowser() {
  const client = useQueryClient();
  return useAccountAction('stop-browser', stopBrowser, {
    onSuccess: () => client.invalidateQueries({ queryKey: ENVIRONMENTS_KEY }),
  });
}
