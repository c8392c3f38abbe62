import { MenuFoldOutlined, QuestionCircleOutlined } from '@ant-design/icons';
import { Avatar, Button, Layout, Tag, Tooltip } from 'antd';
import { useHealthCount } from '../../store/health';
import { useUiStore } from '../../store/ui';
import { NoticeBell } from './NoticeBell';
import { SearchBox } from './SearchBox';
import { viewLabel } from './views';

export function TopBar() {
  const collapsed = useUiStore((s) => s.collapsed);
  const toggleCollapsed = useUiStore((s) => s.toggleCollapsed);
  const view = useUiStore((s) => s.view);
  const foldLabel = collapsed ? '展开侧栏' : '收起侧栏';
  const waiting = useHealthCount();

  return (
    <Layout.Header className="mx-topbar">
      <Tooltip title={foldLabel}>
        <Button
          className={collapsed ? 'mx-fold is-collapsed' : 'mx-fold'}
          type="text"
          size="small"
          icon={<MenuFoldOutlined />}
          aria-label={foldLabel}
          aria-expanded={!collapsed}
          onClick={toggleCollapsed}
        />
      </Tooltip>
      <div className="mx-crumb">
        Merxel<b>{viewLabel(view)}</b>
      </div>
      <SearchBox />
      <div className="mx-topbar-right">
        <Tag className="mx-pill" bordered={false} color="success">
          采集空闲
        </Tag>
        <Tag className="mx-pill" bordered={false} color="warning">
          {`待接管 ${waiting}`}
        </Tag>
        <span className="mx-vdivider" />
        <NoticeBell />
        <Tooltip title="帮助">
          <Button type="text" size="small" icon={<QuestionCircleOutlined />} aria-label="帮助" />
        </Tooltip>
        <Avatar className="mx-avatar" size={28}>
          甲
        </Avatar>
      </div>
    </Layout.Header>
  );
}
