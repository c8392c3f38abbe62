import type { ReactNode } from 'react';

export interface PageHeadProps {
  eyebrow?: ReactNode;
  title: ReactNode;
  /** May contain bold runs. */
  sub?: ReactNode;
  actions?: ReactNode;
}

export function PageHead({ eyebrow, title, sub, actions }: PageHeadProps) {
  return (
    <div className="mx-page-head">
      <div>
        {eyebrow ? <div className="mx-eyebrow">{eyebrow}</div> : null}
        <h1>{title}</h1>
        {sub ? <div className="mx-sub">{sub}</div> : null}
      </div>
      {actions ? <div className="mx-page-actions">{actions}</div> : null}
    </div>
  );
}
