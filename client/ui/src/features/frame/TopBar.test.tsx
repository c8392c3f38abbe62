import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EVENT_FN } from '../../api/bridge';
import { Providers } from '../../Providers';
import { useNoticeStore } from '../../store/notices';
import { useUiStore } from '../../store/ui';
import { answerCommands, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { account, platform, shop } from '../accounts/fixtures';
import { SEARCH_NO_DATA } from '../accounts/viewRules';
import { TopBar } from './TopBar';
import { useNoticeFeed } from './useNoticeFeed';

vi.mock('../../api/invoke');

function Fed() {
  useNoticeFeed();
  return <TopBar />;
}

function renderBar() {
  answerCommands({
    list_platforms: () => [platform()],
    list_accounts: () => [
      account({ id: 4, label: '四号', remark: '华东仓' }),
      account({ id: 5, label: '五号', login_hint: '13800001234' }),
    ],
    list_shops: ({ accountId }) => (accountId === 4 ? [shop({ account_id: 4, shop_name: '四号旗舰店' })] : []),
  });
  renderPage(
    <Providers>
      <Fed />
    </Providers>,
  );
}

const options = () => [...document.querySelectorAll('.ant-select-item-option')];

beforeEach(() => {
  resetStores();
  useNoticeStore.setState({ notices: [], readUpTo: 0, nextId: 1 });
  // The window door, so native events can be delivered as the desktop window does.
  window.webkit = { messageHandlers: { merxel: { postMessage: () => {} } } };
});
afterEach(() => {
  delete window.webkit;
});

describe('the top bar search', () => {
  it('finds an account by its remark and opens its workspace', async () => {
    renderBar();
    fireEvent.change(screen.getByLabelText('搜索'), { target: { value: '华东' } });
    expect(await screen.findByText('四号', { selector: '.mx-search-hit b' })).toBeInTheDocument();
    expect(screen.getByText(SEARCH_NO_DATA)).toBeInTheDocument();
    fireEvent.click(options()[0]!);
    expect(useUiStore.getState()).toMatchObject({ view: 'workspace', activeAccountId: 4 });
  });

  it('says so when nothing matches, an order number among them', async () => {
    renderBar();
    fireEvent.change(screen.getByLabelText('搜索'), { target: { value: 'DD20240602001' } });
    expect(await screen.findByText(`没有匹配的账号。${SEARCH_NO_DATA}`)).toBeInTheDocument();
    fireEvent.click(options()[0]!);
    expect(useUiStore.getState().view).toBe('overview');
  });
});

describe('the bell', () => {
  it('lists the notices newest first with the unread count, and each opens its shop', async () => {
    renderBar();
    const event = { state: 'normal' as const, at: '2024-06-02T10:00:00+08:00' };
    act(() => window[EVENT_FN]?.('mx-health', { ...event, accountId: 4, kind: 'dropped', note: '平台已退出登录' }));
    act(() => window[EVENT_FN]?.('mx-health', { ...event, accountId: 4, kind: 'silent', note: '无响应' }));
    act(() => window[EVENT_FN]?.('mx-health', { ...event, accountId: 5, kind: 'exit_down', note: '出口连不上' }));
    expect(await screen.findByLabelText('通知，2 条未读')).toBeInTheDocument();

    fireEvent.click(screen.getByLabelText('通知，2 条未读'));
    const list = within(await screen.findByLabelText('通知列表'));
    const items = list.getAllByRole('button').map((b) => b.textContent);
    expect(items[0]).toContain('出口不通 · 五号');
    expect(items[1]).toContain('登录掉线 · 四号');
    expect(screen.getByLabelText('通知')).toBeInTheDocument();

    fireEvent.click(list.getByText('平台已退出登录'));
    expect(useUiStore.getState()).toMatchObject({ view: 'workspace', activeAccountId: 4 });
  });
});
