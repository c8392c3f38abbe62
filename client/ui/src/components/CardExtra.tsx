import type { ReactNode } from 'react';

/** Text in a card header's extra slot. */
export function CardExtra({ children }: { children: ReactNode }) {
  return <span className="mx-card-extra">{children}</span>;
}
