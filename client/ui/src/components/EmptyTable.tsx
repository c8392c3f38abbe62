import { Table } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { ReactNode } from 'react';
import { EmptyBlock } from './EmptyBlock';

export interface TableColumn {
  title: string;
  key: string;
  width?: number;
  right?: boolean;
}

export interface EmptyTableProps {
  columns: readonly TableColumn[];
  emptyTitle: ReactNode;
  emptyBody: ReactNode;
}

type Row = Record<string, unknown>;

/**
 * A small table laid out for its feature that has no rows yet: no paging, and the named
 * empty block as its empty text.
 */
export function EmptyTable({ columns, emptyTitle, emptyBody }: EmptyTableProps) {
  const antColumns: ColumnsType<Row> = columns.map((c) => ({
    title: c.title,
    dataIndex: c.key,
    key: c.key,
    width: c.width,
    align: c.right ? 'right' : undefined,
  }));
  return (
    <Table<Row>
      size="small"
      pagination={false}
      rowKey="key"
      columns={antColumns}
      dataSource={[]}
      locale={{ emptyText: <EmptyBlock title={emptyTitle} body={emptyBody} /> }}
    />
  );
}
