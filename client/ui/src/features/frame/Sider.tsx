import {
  AppstoreOutlined,
  BarChartOutlined,
  ContainerOutlined,
  DesktopOutlined,
  LinkOutlined,
  RobotOutlined,
  SafetyCertificateOutlined,
  SettingOutlined,
} from '@ant-design/icons';
import { useQuery } from '@tanstack/react-query';
import { Layout, Menu, type MenuProps } from 'antd';
import type { ReactNode } from 'react';
import { BrandMark } from '../../components/BrandMark';
import { accountsQuery } from '../../queries/lists';
import { useUiStore, type ViewKey } from '../../store/ui';
import { exitFigure } from '../accounts/exits';
import { formatBytes, totals } from '../environments/cost';
import { useEnvironmentUsage } from '../environments/useEnvironmentWatch';
import { menuGroups } from './views';

const ICONS: Partial<Record<ViewKey, ReactNode>> = {
  overview: <AppstoreOutlined />,
  accounts: <DesktopOutlined />,
  report: <BarChartOutlined />,
  supply: <LinkOutlined />,
  orders: <ContainerOutlined />,
  agent: <RobotOutlined />,
  audit: <SafetyCertificateOutlined />,
  settings: <SettingOutlined />,
};

const MENU_ITEMS: MenuProps['items'] = menuGroups().map((group) => ({
  type: 'group',
  key: `group-${group.title}`,
  label: group.title,
  children: group.views.map((view) => ({ key: view.key, icon: ICONS[view.key], label: view.label })),
}));

export function Sider() {
  const collapsed = useUiStore((s) => s.collapsed);
  const view = useUiStore((s) => s.view);
  const setView = useUiStore((s) => s.setView);
  const running = totals(Object.values(useEnvironmentUsage()));
  const exits = useQuery({ ...accountsQuery, select: exitFigure }).data ?? exitFigure([]);

  return (
    <Layout.Sider
      className="mx-sider"
      theme="light"
      width={176}
      collapsedWidth={56}
      collapsed={collapsed}
      trigger={null}
    >
      <div className={collapsed ? 'mx-brand is-collapsed' : 'mx-brand'}>
        <BrandMark />
        {collapsed ? null : (
          <div className="mx-brand-text">
            <strong>Merxel</strong>
            <span>Merxel</span>
          </div>
        )}
      </div>
      <nav className="mx-nav">
        <Menu mode="inline" items={MENU_ITEMS} selectedKeys={[view]} onClick={({ key }) => setView(key as ViewKey)} />
      </nav>
      {collapsed ? null : (
        <div className="mx-status">
          <div className="mx-status-row">
            <span>运行实例</span>
            <b>{running.count}</b>
          </div>
          <div className="mx-status-row">
            <span>占用内存</span>
            <b>{running.count > 0 ? formatBytes(running.pssBytes) : '—'}</b>
          </div>
          <div className="mx-status-row">
            <span>出口健康</span>
            <b>{exits}</b>
          </div>
          <div className="mx-status-row">
            <span>采集队列</span>
            <b>0</b>
          </div>
        </div>
      )}
    </Layout.Sider>
  );
}
