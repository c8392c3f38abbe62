import { App, Empty, Table } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { Account, Id, Platform } from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { formatDateTime } from '../../text/time';
import { PURGE_CONFIRM, TRASH_NOTE } from './deleteRules';

export interface TrashTableProps {
  accounts: Account[];
  platforms: Platform[];
  onRestore: (account: Account) => Promise<void>;
  onPurge: (account: Account) => Promise<void>;
  restoring: (id: Id) => boolean;
  purging: (id: Id) => boolean;
}

/** "最近删除": the deleted accounts, each with when it goes for good, restore and purge. */
export function TrashTable({ accounts, platforms, onRestore, onPurge, restoring, purging }: TrashTableProps) {
  const { modal } = App.useApp();
  const platformName = (id: Id) => platforms.find((p) => p.id === id)?.name ?? '—';

  const columns: ColumnsType<Account> = [
    { title: '账号', key: 'label', render: (_, a) => <b>{a.label}</b> },
    { title: '平台', key: 'platform', width: 90, render: (_, a) => platformName(a.platform_id) },
    {
      title: '删除时间',
      key: 'deleted',
      width: 170,
      render: (_, a) => <span className="mono">{formatDateTime(a.deleted_at)}</span>,
    },
    {
      title: '彻底删除时间',
      key: 'purge',
      width: 170,
      render: (_, a) => <span className="mono">{formatDateTime(a.purge_at)}</span>,
    },
    {
      title: '操作',
      key: 'actions',
      width: 200,
      render: (_, a) => (
        <div className="mx-row-actions">
          <BusyButton size="small" loading={restoring(a.id)} onClick={() => void onRestore(a)}>
            恢复
          </BusyButton>
          <BusyButton
            size="small"
            danger
            loading={purging(a.id)}
            onClick={() =>
              void modal.confirm({
                title: `彻底删除「${a.label}」？`,
                content: PURGE_CONFIRM,
                okText: '彻底删除',
                okButtonProps: { danger: true },
                cancelText: '取消',
                onOk: () => onPurge(a),
              })
            }
          >
            彻底删除
          </BusyButton>
        </div>
      ),
    },
  ];

  return (
    <>
      <div className="mx-trash-note">{TRASH_NOTE}</div>
      <Table<Account>
        size="small"
        rowKey="id"
        pagination={false}
        columns={columns}
        dataSource={accounts}
        locale={{ emptyText: <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="最近删除是空的" /> }}
      />
    </>
  );
}
