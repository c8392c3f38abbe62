import { AccountsView } from '../accounts/AccountsView';
import { AgentView } from '../agent/AgentView';
import { AuditView } from '../audit/AuditView';
import { OrdersView } from '../orders/OrdersView';
import { OverviewView } from '../overview/OverviewView';
import { ReportView } from '../report/ReportView';
import { SettingsView } from '../settings/SettingsView';
import { SupplyView } from '../supply/SupplyView';
import { WorkspaceView } from '../workspace/WorkspaceView';
import type { ViewKey } from '../../store/ui';

export function ViewOutlet({ view }: { view: ViewKey }) {
  switch (view) {
    case 'overview':
      return <OverviewView />;
    case 'accounts':
      return <AccountsView />;
    case 'workspace':
      return <WorkspaceView />;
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
