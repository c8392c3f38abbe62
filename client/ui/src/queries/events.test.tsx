import { act, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EnvironmentUsage } from '../api';
import { EVENT_FN } from '../api/bridge';
import { Sider } from '../features/frame/Sider';
import { Providers } from '../Providers';
import { answerCommands, resetStores } from '../test/commands';
import { renderPage } from '../test/render';
import { account, advance, deferred } from '../features/accounts/fixtures';

vi.mock('../api/invoke');

const running = (accountId: number): EnvironmentUsage => ({
  accountId,
  pid: 4000 + accountId,
  headless: true,
  parked: false,
  state: 'ready_headless',
  processes: 5,
  rssBytes: 0,
  pssBytes: 100 * 1024 * 1024,
  cpuShare: null,
  dialog: null,
});

beforeEach(() => {
  resetStores();
  vi.useFakeTimers();
  // The window door, so native events can be delivered as the desktop window does.
  window.webkit = { messageHandlers: { merxel: { postMessage: () => {} } } };
});
afterEach(() => {
  delete window.webkit;
  vi.useRealTimers();
});

describe('an environment stopped on its own', () => {
  it('leaves the running ones at once, and they are read again', async () => {
    const reading = deferred<{ environments: EnvironmentUsage[] }>();
    let answer = () => Promise.resolve({ environments: [running(7), running(8)] });
    const invoke = answerCommands({
      list_accounts: () => [account({ id: 7 }), account({ id: 8 })],
      environment_usage: () => answer(),
    });
    renderPage(
      <Providers>
        <Sider />
      </Providers>,
    );
    await advance(0);
    const instances = () => screen.getByText('运行实例').closest('.mx-status-row');
    expect(instances()).toHaveTextContent('2');

    answer = () => reading.promise;
    act(() => window[EVENT_FN]?.('mx-environment', { accountId: 7, state: 'stopped', reason: 'memory_budget' }));
    await advance(0);
    expect(instances()).toHaveTextContent('1');
    expect(screen.getByText('100 MB')).toBeInTheDocument();
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'environment_usage')).toHaveLength(2);

    reading.resolve({ environments: [running(8)] });
    await advance(0);
    expect(instances()).toHaveTextContent('1');
  });
});
