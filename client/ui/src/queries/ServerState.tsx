import { QueryClientProvider } from '@tanstack/react-query';
import { useEffect, useState, type ReactNode } from 'react';
import { createQueryClient } from './client';
import { invalidateOnEvents } from './events';

/**
 * The native side's lists for everything inside: one cache, kept current by native events. The
 * cache ends with the component, so a later sign-in starts with nothing of the last session.
 */
export function ServerState({ children }: { children: ReactNode }) {
  const [client] = useState(createQueryClient);
  useEffect(() => invalidateOnEvents(client), [client]);
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}
