import { Layout } from 'antd';
import { useEffect } from 'react';
import { listen } from '../../api';
import { ServerState } from '../../queries/ServerState';
import { HEALTH_EVENT, useHealthStore } from '../../store/health';
import { useUiStore } from '../../store/ui';
import { useEnvironmentWatch } from '../environments/useEnvironmentWatch';
import { useExitWatch } from './useExitWatch';
import { useNoticeFeed } from './useNoticeFeed';
import { Sider } from './Sider';
import { TopBar } from './TopBar';
import { ViewOutlet } from './ViewOutlet';

// The query cache comes with the frame: its library stays out of the sign-in screen's script,
// and signing out ends the cache with the frame.
export function Frame() {
  return (
    <ServerState>
      <FrameLayout />
    </ServerState>
  );
}

function FrameLayout() {
  const view = useUiStore((s) => s.view);
  // Marks accounts whose sign-in the native monitor found lost, whichever view is shown.
  useEffect(() => listen(HEALTH_EVENT, (event) => useHealthStore.getState().apply(event)), []);
  useNoticeFeed();
  useEnvironmentWatch();
  useExitWatch();
  return (
    <Layout className="mx-frame">
      <Sider />
      <Layout className="mx-main">
        <TopBar />
        <Layout.Content className="mx-content">
          {/* Keyed by the view so every change starts the view afresh: its state, timers
              and pollers end, and the entrance animation plays again. */}
          <div className="mx-page" key={view}>
            <ViewOutlet view={view} />
          </div>
        </Layout.Content>
      </Layout>
    </Layout>
  );
}
