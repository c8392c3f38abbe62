import { act, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountProxy, ExitState, HealthEvent } from '../../api';
import { EVENT_FN } from '../../api/bridge';
import { Providers } from '../../Providers';
import { answerCommands, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { exitFigure, exitView } from '../accounts/exits';
import { Sider } from './Sider';
import { useExitWatch } from './useExitWatch';

vi.mock('../../api/invoke');

const proxied = (id: number, state: ExitState | null): { id: number; proxy: AccountProxy } => ({
  id,
  proxy: {
    scheme: 'http',
    host: '10.0.0.7',
    port: 3128,
    username: null,
    has_password: false,
    password_place: null,
    exit:
      state === null
        ? null
        : { address: state === 'unknown' ? null : '203.0.113.9', state, checked_at: '2026-12-15 08:00:00' },
  },
});
const direct = (id: number) => ({ id, proxy: null });

describe('the exit figure', () => {
  it.each([
    ['no account has a proxy', [direct(1), direct(2)], '—'],
    ['nothing at all', [], '—'],
    [
      'healthy of set, leaving out accounts without one',
      [proxied(1, 'up'), proxied(2, 'down'), direct(3), proxied(4, 'up')],
      '2 / 3',
    ],
    ['an exit not yet checked is not healthy', [proxied(1, null), proxied(2, 'unknown')], '0 / 2'],
  ])('with %s', (_case, accounts, figure) => {
    expect(exitFigure(accounts)).toBe(figure);
  });

  it('shows the address an exit was last seen on, also while it is down', () => {
    expect(exitView(proxied(1, 'down').proxy)).toEqual({
      tag: { text: '出口不通', color: 'error' },
      address: '203.0.113.9',
    });
    expect(exitView(proxied(1, null).proxy)?.tag.text).toBe('未检测');
    expect(exitView(null)).toBeNull();
  });
});

describe('the side bar', () => {
  beforeEach(() => resetStores());

  it('shows 出口健康 as healthy of set from the list of accounts', async () => {
    answerCommands({
      list_accounts: () =>
        [proxied(1, 'up'), proxied(2, 'down'), direct(3)].map((a) => ({ ...a, label: `账号 ${a.id}` })),
      environment_usage: () => ({ environments: [] }),
    });
    renderPage(
      <Providers>
        <Sider />
      </Providers>,
    );
    const row = () => screen.getByText('出口健康').closest('.mx-status-row');
    await vi.waitFor(() => expect(row()).toHaveTextContent('1 / 2'));
  });
});

describe('exit news', () => {
  beforeEach(() => {
    resetStores();
    // The window door, so native events can be delivered as the desktop window does.
    window.webkit = { messageHandlers: { merxel: { postMessage: () => {} } } };
  });
  afterEach(() => {
    delete window.webkit;
  });

  function Watcher() {
    useExitWatch();
    return <Sider />;
  }

  it('is told as a notice naming the account, and the side bar reads the exits again', async () => {
    let exitState: ExitState = 'up';
    const invoke = answerCommands({
      list_accounts: () => [{ ...proxied(7, exitState), label: '旗舰店' }],
      environment_usage: () => ({ environments: [] }),
    });
    renderPage(
      <Providers>
        <Watcher />
      </Providers>,
    );
    const row = () => screen.getByText('出口健康').closest('.mx-status-row');
    await vi.waitFor(() => expect(row()).toHaveTextContent('1 / 1'));

    exitState = 'down';
    const event: HealthEvent = {
      accountId: 7,
      kind: 'exit_down',
      recovery: false,
      state: 'normal',
      note: '出口代理不通：连不上代理服务器',
      at: '2026-12-15T08:00:00+08:00',
    };
    act(() => window[EVENT_FN]?.('mx-health', event));
    expect(await screen.findByText('旗舰店：出口代理不通：连不上代理服务器')).toBeInTheDocument();
    await vi.waitFor(() => expect(row()).toHaveTextContent('0 / 1'));
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'list_accounts').length).toBe(2);
  });
});
