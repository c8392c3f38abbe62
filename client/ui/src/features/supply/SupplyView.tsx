import { DownloadOutlined, PlusOutlined } from '@ant-design/icons';
import { Button, Card, Segmented, Tag } from 'antd';
import { CardExtra } from '../../components/CardExtra';
import { EmptyBlock } from '../../components/EmptyBlock';
import { EmptyTable, type TableColumn } from '../../components/EmptyTable';
import { PageHead } from '../../components/PageHead';

const COLUMNS: TableColumn[] = [
  { title: '店铺商品 / 规格', key: 'shopSku', width: 240 },
  { title: '货源', key: 'supply', width: 160 },
  { title: '供货价', key: 'price', width: 100, right: true },
  { title: '运费', key: 'freight', width: 90, right: true },
  { title: '预估毛利', key: 'margin', width: 100, right: true },
  { title: '优先级', key: 'priority', width: 90 },
  { title: '状态', key: 'status', width: 100 },
];

const FILTERS = ['全部 0', '低于阈值', '待复核', '已停用'];

export function SupplyView() {
  return (
    <>
      <PageHead
        eyebrow="货源与订单"
        title="货源映射"
        sub={
          <>
            店铺规格与货源规格的一主多备映射；规格变更进入待复核，核价低于阈值时告警。当前映射表<b>为空</b>。
          </>
        }
        actions={
          <>
            <Button icon={<PlusOutlined />}>新建映射</Button>
            <Button type="primary">批量核价</Button>
          </>
        }
      />
      <Card
        size="small"
        title="映射列表"
        extra={
          <Button size="small" icon={<DownloadOutlined />}>
            导出
          </Button>
        }
      >
        <div className="mx-filter-row">
          <Segmented options={FILTERS} defaultValue={FILTERS[0]} />
        </div>
        <EmptyTable
          columns={COLUMNS}
          emptyTitle="还没有映射"
          emptyBody="建立映射后，这里显示供货链接、最近核价与毛利阈值命中情况。"
        />
      </Card>
      <Card size="small" className="mx-block" title="核价任务" extra={<CardExtra>按调度周期运行</CardExtra>}>
        <EmptyBlock
          title="暂无核价记录"
          body={
            <>
              核价结果写入映射行，并驱动 <Tag color="warning">低于阈值</Tag> 告警与采购优先级调整。
            </>
          }
        />
      </Card>
    </>
  );
}
