import { useMutation, useMutationState, useQueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';
import type { Id } from '../api';

export interface AccountAction<R> {
  /**
   * Runs the action for the account unless it already runs for that account; a repeat is
   * ignored, not queued, and resolves to undefined. A failure rejects with the command's error.
   */
  run: (accountId: Id) => Promise<R | undefined>;
  /** Whether the action runs for the account, whichever view started it. */
  isPending: (accountId: Id) => boolean;
}

export interface AccountActionOptions {
  /** Runs after a success, before the action stops being pending (an invalidation to await). */
  onSuccess?: (accountId: Id) => Promise<unknown> | void;
}

/**
 * A slow action on one account (a browser start takes seconds) as a mutation named `name`. Its
 * pending state lives in the cache, not in the view: a view opened while it runs shows it busy,
 * and a click landing before the busy state is drawn is still ignored.
 */
export function useAccountAction<R>(
  name: string,
  action: (accountId: Id) => Promise<R>,
  options: AccountActionOptions = {},
): AccountAction<R> {
  const client = useQueryClient();
  const { onSuccess } = options;
  const { mutateAsync } = useMutation({
    mutationKey: [name],
    mutationFn: action,
    onSuccess: onSuccess ? (_data, accountId) => onSuccess(accountId) : undefined,
  });
  const pending = useMutationState({
    filters: { mutationKey: [name], status: 'pending' },
    select: (mutation) => mutation.state.variables as Id,
  });

  const run = useCallback(
    async (accountId: Id) => {
      // A mutation is pending from the call on, so a second call in the same tick sees it.
      const running = client.isMutating({
        mutationKey: [name],
        predicate: (mutation) => mutation.state.variables === accountId,
      });
      if (running > 0) return undefined;
      return mutateAsync(accountId);
    },
    [client, mutateAsync, name],
  );
  const isPending = useCallback((accountId: Id) => pending.includes(accountId), [pending]);
  return { run, isPending };
}
