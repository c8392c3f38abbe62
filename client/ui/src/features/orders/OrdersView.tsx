import { DownloadOutlined } from '@ant-design/icons';
import { Button, Card, Segmented } from 'antd';
import { EmptyTable, type TableColumn } from '../../components/EmptyTable';
import { PageHead } from '../../components/PageHead';

const COLUMNS: TableColumn[] = [
  { title: '订单号', key: 'orderNo', width: 170 },
  { title: '店铺', key: 'shop', width: 160 },
  { title: '货源', key: 'supply', width: 160 },
  { title: '数量', key: 'qty', width: 70, right: true },
  { title: '成本', key: 'cost', width: 90, right: true },
  { title: '状态', key: 'state', width: 110 },
  { title: '阻塞原因', key: 'block', width: 160 },
];

const FILTERS = ['待匹配 0', '待采购 0', '已采购 0', '异常 0'];

export function OrdersView() {
  return (
    <>
      <PageHead
        eyebrow="货源与订单"
        title="订单与采购"
        sub={
          <>
            订单拉取后按三级匹配落到采购任务。提交订单、支付、确认收货、退款一律<b>转人工执行</b>
            ，不在自动化流程里自动完成。
          </>
        }
        actions={
          <>
            <Button>拉取订单</Button>
            <Button type="primary">生成采购单</Button>
          </>
        }
      />
      <Card
        size="small"
        title="采购任务"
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
          emptyTitle="还没有采购任务"
          emptyBody="拉取订单并完成匹配后，这里显示待采购条目；买家信息解密后只在本地内存中出现。"
        />
      </Card>
    </>
  );
}
