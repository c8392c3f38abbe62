import { DownloadOutlined } from '@ant-design/icons';
import { Button, Card, Col, Row, Tag } from 'antd';
import { CardExtra } from '../../components/CardExtra';
import { EmptyBlock } from '../../components/EmptyBlock';
import { EmptyTable, type TableColumn } from '../../components/EmptyTable';
import { PageHead } from '../../components/PageHead';
import { StatCard } from '../../components/StatCard';
import { SalesTrendChart } from './SalesTrendChart';
import type { TrendPoint } from './salesTrendChart';

const COLUMNS: TableColumn[] = [
  { title: '日期', key: 'date', width: 110 },
  { title: '账号', key: 'account' },
  { title: 'GMV', key: 'gmv', width: 100, right: true },
  { title: '订单', key: 'orders', width: 80, right: true },
  { title: '退款', key: 'refund', width: 90, right: true },
  { title: '访客', key: 'visitors', width: 90, right: true },
  { title: '转化', key: 'conversion', width: 80, right: true },
  { title: '毛利', key: 'margin', width: 90, right: true },
];

// No daily reports are collected yet, so the trend has no points.
const NO_POINTS: readonly TrendPoint[] = [];

export function ReportView() {
  return (
    <>
      <PageHead
        eyebrow="数据"
        title="数据统计"
        sub="接口通道与脚本通道采集后的日报聚合；导出为脱敏 Excel。"
        actions={
          <>
            <Button icon={<DownloadOutlined />}>导出报表</Button>
            <Button>立即采集</Button>
          </>
        }
      />
      <Row gutter={[12, 12]}>
        <Col span={6}>
          <StatCard title="本月 GMV" value="—" tag={<Tag>趋势</Tag>} />
        </Col>
        <Col span={6}>
          <StatCard title="订单量" value="—" />
        </Col>
        <Col span={6}>
          <StatCard title="转化率" value="—" />
        </Col>
        <Col span={6}>
          <StatCard title="投放成本" value="—" tag={<Tag color="purple">广告</Tag>} />
        </Col>
      </Row>
      <Row gutter={[14, 14]} className="mx-block">
        <Col span={12}>
          <Card size="small" title="销售趋势" extra={<CardExtra>近 30 天</CardExtra>}>
            <SalesTrendChart points={NO_POINTS} />
            <div className="mx-chart-note">数据源：daily_reports · 采集跑通后自动填充</div>
          </Card>
        </Col>
        <Col span={12}>
          <Card size="small" title="毛利结构" extra={<CardExtra>核价后可用</CardExtra>}>
            <EmptyBlock title="图表待接入" body="毛利率分布与低于阈值的映射清单，数据源为 sku_mappings 与采购成本。" />
          </Card>
        </Col>
      </Row>
      <Card size="small" className="mx-block" title="日报明细" extra={<CardExtra>按账号 × 日期</CardExtra>}>
        <EmptyTable columns={COLUMNS} emptyTitle="暂无日报" emptyBody="采集跑过一轮后，这里按日期倒序展示。" />
      </Card>
    </>
  );
}
