import type { ReactNode } from 'react';

export interface StripCell {
  label: ReactNode;
  value: ReactNode;
}

/** A row of label–number cells sharing the width. */
export function Strip({ cells }: { cells: StripCell[] }) {
  return (
    <div className="mx-strip">
      {cells.map((cell, i) => (
        <div className="mx-strip-cell" key={i}>
          <span>{cell.label}</span>
          <b>{cell.value}</b>
        </div>
      ))}
    </div>
  );
}
