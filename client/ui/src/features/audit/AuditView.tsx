import { DownloadOutlined } from '@ant-design/icons';
import { Button, Card, Segmented } from 'antd';
import { CardExtra } from '../../components/CardExtra';
import { EmptyTable, type TableColumn } from '../../components/EmptyTable';
import { PageHead } from '../../components/PageHead';

const COLUMNS: TableColumn[] = [
  { title: '时间', key: 'time', width: 150 },
  { title: '类别', key: 'kind', width: 90 },
  { title: '主体', key: 'subject', width: 180 },
  { title: '动作', key: 'action' },
  { title: '结果', key: 'result', width: 100 },
];

const FILTERS = ['全部 0', '账号', '环境', 'Agent', '授权'];

export function AuditView() {
  return (
    <>
      <PageHead
        eyebrow="系统"
        title="审计日志"
        sub="本机所有敏感动作留痕：账号变更、环境启动、接管记录、Agent 动作与导出。"
        actions={<Button icon={<DownloadOutlined />}>导出日志</Button>}
      />
      <Card size="small" title="日志" extra={<CardExtra>按时间倒序</CardExtra>}>
        <div className="mx-filter-row">
          <Segmented options={FILTERS} defaultValue={FILTERS[0]} />
        </div>
        <EmptyTable
          columns={COLUMNS}
          emptyTitle="暂无日志"
          emptyBody="审计写入与业务动作同事务提交，最早落地于账号与环境模块接入时。"
        />
      </Card>
    </>
  );
}
