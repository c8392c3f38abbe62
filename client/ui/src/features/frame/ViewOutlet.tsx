import { AgentView } from '../agent/AgentView';
import { AuditView } from '../audit/AuditView';
import { OrdersView } from '../orders/OrdersView';
import { OverviewView } from '../overview/OverviewView';
import { PendingView } from '../pending/PendingView';
import { ReportView } from '../report/ReportView';
import { SettingsView } from '../settings/SettingsView';
import { SupplyView } from '../supply/SupplyView';
import type { ViewKey } from './views';

export function ViewOutlet({ view }: { view: ViewKey }) {
  switch (view) {
    case 'overview':
      return <OverviewView />;
    case 'accounts':
      return <PendingView eyebrow="运营" title="店铺与环境" />;
    case 'workspace':
      return <PendingView eyebrow="运营" title="店铺环境" />;
    case 'report':
      return <ReportView />;
    case 'supply':
      return <SupplyView />;
    case 'orders':
      return <OrdersView />;
    case 'agent':
      return <AgentView />;
    case 'audit':
      return <AuditView />;
    case 'settings':
      return <SettingsView />;
  }
}
