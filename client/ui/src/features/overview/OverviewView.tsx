import { DownloadOutlined, PlusOutlined } from '@ant-design/icons';
import { Button, Card, Col, Row, Tag } from 'antd';
import { useState } from 'react';
import { CardExtra } from '../../components/CardExtra';
import { EmptyBlock } from '../../components/EmptyBlock';
import { EmptyTable, type TableColumn } from '../../components/EmptyTable';
import { PageHead } from '../../components/PageHead';
import { StatCard } from '../../components/StatCard';
import { useHealthCount } from '../../store/health';
import { useUiStore } from '../../store/ui';
import { ACCOUNT_RELOAD_MS } from '../accounts/rules';
import { useAccountLists } from '../accounts/useAccountsData';
import { useEnvironmentUsage } from '../environments/useEnvironmentWatch';
import { AccountOverview } from './AccountOverview';
import { overviewEyebrow } from './eyebrow';

const COLUMNS: TableColumn[] = [
  { title: '账号', key: 'account', width: 180 },
  { title: '平台', key: 'platform', width: 90 },
  { title: '销售额', key: 'gmv', width: 100, right: true },
  { title: '订单', key: 'orders', width: 80, right: true },
  { title: '预估毛利', key: 'margin', width: 100, right: true },
  { title: '环境', key: 'env', width: 100 },
  { title: '健康', key: 'health', width: 80 },
  { title: '开销', key: 'cost', width: 100 },
];

export function OverviewView() {
  const setView = useUiStore((s) => s.setView);
  const waiting = useHealthCount();
  // Read once per visit: the view is recreated whenever it is opened again.
  const [eyebrow] = useState(() => overviewEyebrow(new Date()));
  const lists = useAccountLists(ACCOUNT_RELOAD_MS);
  const accounts = lists.accounts.data ?? [];
  const platforms = lists.platforms.data ?? [];
  const usage = useEnvironmentUsage();

  return (
    <>
      <PageHead
        eyebrow={eyebrow}
        title="经营总览"
        sub={
          <>
            账号、采集与采购都在本机运行。
            {accounts.length > 0 ? (
              <>
                当前已接入<b>{` ${accounts.length} 个平台账号`}</b>，接入采集后这里会显示经营数据。
              </>
            ) : (
              <>
                当前<b>尚未接入任何平台账号</b>，库建好后这里会显示真实数据。
              </>
            )}
          </>
        }
        actions={
          <>
            <Button icon={<DownloadOutlined />}>导出日报</Button>
            <Button type="primary" icon={<PlusOutlined />} onClick={() => setView('accounts')}>
              新建账号
            </Button>
          </>
        }
      />
      <Row gutter={[12, 12]}>
        <Col span={6}>
          <StatCard
            title="今日销售额"
            value="—"
            tag={<Tag color="success">接口通道</Tag>}
            foot="接入采集后按支付时间归属"
          />
        </Col>
        <Col span={6}>
          <StatCard title="支付订单" value="—" suffix="单" foot="含访客与转化漏斗" />
        </Col>
        <Col span={6}>
          <StatCard
            title="预估毛利"
            value="—"
            tag={<Tag color="warning">待核价</Tag>}
            foot="依赖货源映射与最近一次核价"
          />
        </Col>
        <Col span={6}>
          <StatCard
            title="待你处理"
            value={String(waiting)}
            suffix="项"
            tag={waiting > 0 ? <Tag color="error">{`掉线 ${waiting}`}</Tag> : <Tag>空</Tag>}
            foot="采购 · 匹配 · 验证 · 其他"
          />
        </Col>
      </Row>
      <Row gutter={[14, 14]} className="mx-block">
        <Col span={15}>
          <Card size="small" title="账号经营概览" extra={<CardExtra>按支付时间归属 · 跨平台不合并</CardExtra>}>
            {accounts.length > 0 ? (
              <AccountOverview accounts={accounts} platforms={platforms} usage={usage} />
            ) : (
              <EmptyTable
                columns={COLUMNS}
                emptyTitle="还没有账号"
                emptyBody="在「店铺与环境」里建档并登录后，这里按账号列出经营数据。"
              />
            )}
          </Card>
        </Col>
        <Col span={9}>
          <Card size="small" title="采集队列" extra={<CardExtra>空闲</CardExtra>} styles={{ body: { paddingTop: 4 } }}>
            <EmptyBlock title="队列为空" body="采集任务由调度器按额度派发，结果写入本地日报表。" />
          </Card>
        </Col>
      </Row>
    </>
  );
}
