import { Table, Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { Account, EnvironmentUsage, Id, Platform } from '../../api';
import { STATE_TAGS } from '../accounts/rules';
import { costLine, environmentTag } from '../environments/cost';

export interface AccountOverviewProps {
  accounts: Account[];
  platforms: Platform[];
  usage: Record<Id, EnvironmentUsage>;
}

/** Sales figures come with collection; until then they read "—". */
const NO_DATA = '—';

/** One row per account: its platform, environment, health and what the environment costs. */
export function AccountOverview({ accounts, platforms, usage }: AccountOverviewProps) {
  const platformName = (id: Id) => platforms.find((p) => p.id === id)?.name ?? NO_DATA;
  const columns: ColumnsType<Account> = [
    { title: '账号', key: 'account', width: 160, render: (_, a) => <b>{a.label}</b> },
    { title: '平台', key: 'platform', width: 80, render: (_, a) => platformName(a.platform_id) },
    { title: '销售额', key: 'gmv', width: 80, align: 'right', render: () => NO_DATA },
    { title: '订单', key: 'orders', width: 60, align: 'right', render: () => NO_DATA },
    { title: '预估毛利', key: 'margin', width: 80, align: 'right', render: () => NO_DATA },
    {
      title: '环境',
      key: 'env',
      width: 110,
      render: (_, a) => {
        const tag = environmentTag(usage[a.id]);
        return <Tag color={tag.color}>{tag.text}</Tag>;
      },
    },
    {
      title: '健康',
      key: 'health',
      width: 80,
      render: (_, a) => <Tag color={STATE_TAGS[a.state].color}>{STATE_TAGS[a.state].text}</Tag>,
    },
    {
      title: '开销',
      key: 'cost',
      width: 170,
      render: (_, a) => {
        const running = usage[a.id];
        return running ? <span className="mono">{costLine(running)}</span> : NO_DATA;
      },
    },
  ];
  return <Table<Account> size="small" rowKey="id" pagination={false} columns={columns} dataSource={accounts} />;
}
