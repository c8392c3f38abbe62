import { screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Providers } from '../../Providers';
import { answerCommands, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { account, advance, platform } from '../accounts/fixtures';
import { OverviewView } from './OverviewView';

vi.mock('../../api/invoke');

const MIB = 1024 * 1024;

function renderView() {
  renderPage(
    <Providers>
      <OverviewView />
    </Providers>,
  );
}

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ now: new Date(2024, 5, 2, 9, 30, 0) });
});
afterEach(() => vi.useRealTimers());

describe('账号经营概览', () => {
  it('lists each account with its platform, environment, health and cost, sales still —', async () => {
    answerCommands({
      list_platforms: () => [platform(), platform({ id: 2, code: 'taobao', name: '淘宝' })],
      list_accounts: () => [
        account({ id: 7, label: '跑着的店' }),
        account({ id: 8, label: '待登录的店', platform_id: 2, state: 'need_login' }),
      ],
      environment_usage: () => ({
        environments: [
          {
            accountId: 7,
            pid: 4242,
            headless: true,
            parked: false,
            state: 'ready_headless',
            processes: 6,
            rssBytes: 500 * MIB,
            pssBytes: 312 * MIB,
            cpuShare: 0.034,
            dialog: null,
          },
        ],
      }),
    });
    renderView();
    await advance(0);

    expect(screen.queryByText('还没有账号')).not.toBeInTheDocument();
    const row = (label: string) => within(screen.getByText(label, { selector: 'b' }).closest('tr')!);
    const running = row('跑着的店');
    expect(running.getByText('抖店')).toBeInTheDocument();
    expect(running.getByText('运行中 · 无头')).toBeInTheDocument();
    expect(running.getByText('已登录')).toBeInTheDocument();
    expect(running.getByText('内存 312 MB · CPU 3%')).toBeInTheDocument();
    expect(running.getAllByText('—')).toHaveLength(3);
    const waiting = row('待登录的店');
    expect(waiting.getByText('淘宝')).toBeInTheDocument();
    expect(waiting.getByText('未启动')).toBeInTheDocument();
    expect(waiting.getByText('待登录')).toBeInTheDocument();
    expect(waiting.getAllByText('—')).toHaveLength(4);
  });

  it('keeps 还没有账号 while there are none', async () => {
    answerCommands({ list_platforms: () => [platform()], list_accounts: () => [], list_shops: () => [] });
    renderView();
    await advance(0);
    expect(screen.getByText('还没有账号')).toBeInTheDocument();
  });
});
