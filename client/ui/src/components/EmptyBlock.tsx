import { Empty } from 'antd';
import type { ReactNode } from 'react';

export interface EmptyBlockProps {
  title: ReactNode;
  body: ReactNode;
}

/** The empty state of every empty table or card. */
export function EmptyBlock({ title, body }: EmptyBlockProps) {
  return (
    <Empty
      className="mx-empty"
      image={Empty.PRESENTED_IMAGE_SIMPLE}
      description={
        <>
          <div className="mx-empty-title">{title}</div>
          <div className="mx-empty-body">{body}</div>
        </>
      }
    />
  );
}
