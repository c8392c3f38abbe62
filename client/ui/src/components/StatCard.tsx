import { Card, Statistic } from 'antd';
import type { ReactNode } from 'react';

export interface StatCardProps {
  title: ReactNode;
  value: string | number;
  suffix?: ReactNode;
  /** Shown on the right of the title row. */
  tag?: ReactNode;
  /** Omitted for figure cards that have no foot line. */
  foot?: ReactNode;
}

export function StatCard({ title, value, suffix, tag, foot }: StatCardProps) {
  return (
    <Card size="small" className="mx-stat" styles={{ body: { padding: '14px 16px 13px' } }}>
      <div className="mx-stat-title">
        <span>{title}</span>
        {tag}
      </div>
      <Statistic value={value} suffix={suffix} />
      {foot ? <div className="mx-stat-foot">{foot}</div> : null}
    </Card>
  );
}
