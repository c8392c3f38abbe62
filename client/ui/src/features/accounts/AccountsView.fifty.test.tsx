import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountGroup } from '../../api';
import { Providers } from '../../Providers';
import { useUiStore } from '../../store/ui';
import { answerCommands, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { AccountsView } from './AccountsView';
import { account, advance, platform, shop } from './fixtures';

vi.mock('../../api/invoke');
vi.mock('../workspace/frameImage', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../workspace/frameImage')>()),
  loadImage: vi.fn(async () => true),
}));

// A seller's fifty shops on two platforms in five groups, every one signed in with a picture:
// the view shows them all, and narrows and orders them, at once. The times are printed for the
// record, not judged (speed goals live in the benchmarks).

const GROUPS: AccountGroup[] = [1, 2, 3, 4, 5].map((id) => ({ id, name: `分组${id}`, color: '#1677ff' }));
const ACCOUNTS = Array.from({ length: 50 }, (_, i) =>
  account({
    id: 50 - i,
    label: `店铺${String(50 - i).padStart(2, '0')}`,
    platform_id: i % 2 === 0 ? 1 : 2,
    group_id: (i % 5) + 1,
    state: i % 10 === 9 ? 'need_login' : 'normal',
    login_hint: `1380000${String(i).padStart(4, '0')}`,
  }),
);

// The real clock, taken before the fake one replaces it.
const clock = process.hrtime.bigint.bind(process.hrtime);
const ms = (from: bigint) => Number(clock() - from) / 1e6;

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ now: new Date(2024, 5, 2, 9, 30, 0) });
});
afterEach(() => vi.useRealTimers());

describe('fifty accounts', () => {
  it('are listed, pictured on the wall, narrowed to a group and sorted', async () => {
    answerCommands({
      list_platforms: () => [platform(), platform({ id: 2, code: 'taobao', name: '淘宝' })],
      list_accounts: () => ACCOUNTS,
      list_shops: ({ accountId }) => [
        shop({ id: Number(accountId), account_id: Number(accountId), shop_name: `旗舰店${String(accountId)}` }),
      ],
      list_groups: () => GROUPS,
      environment_usage: () => ({ environments: [] }),
      browser_frame: () => 'QUJD',
    });
    useUiStore.setState({ view: 'accounts' });
    const times: Record<string, number> = {};

    let start = clock();
    renderPage(
      <Providers>
        <AccountsView />
      </Providers>,
    );
    await advance(0);
    expect(document.querySelectorAll('tbody tr.ant-table-row')).toHaveLength(50);
    times['list of 50'] = ms(start);

    start = clock();
    fireEvent.click(screen.getByText('预览'));
    await advance(0);
    const pictures = [...document.querySelectorAll<HTMLImageElement>('.mx-preview-picture img')];
    expect(pictures).toHaveLength(45);
    expect(pictures.every((img) => img.src === 'data:image/jpeg;base64,QUJD')).toBe(true);
    expect(document.querySelectorAll('.mx-preview-card')).toHaveLength(50);
    times['wall of 50 with 45 pictures'] = ms(start);

    start = clock();
    fireEvent.click(screen.getByText('待登录', { selector: '.ant-segmented-item-label' }));
    await advance(0);
    expect(document.querySelectorAll('.mx-preview-card')).toHaveLength(5);
    times['filter 待登录'] = ms(start);

    start = clock();
    fireEvent.click(screen.getByText('列表'));
    fireEvent.click(screen.getByText('全部', { selector: '.ant-segmented-item-label' }));
    await advance(0);
    const select = screen.getAllByLabelText('排序')[0]!.closest('.ant-select')!;
    fireEvent.mouseDown(select.querySelector('.ant-select-selector')!);
    await advance(0);
    fireEvent.click(screen.getByText('按名称', { selector: '.ant-select-item-option-content' }));
    await advance(0);
    const labels = [...document.querySelectorAll('tbody tr b')].map((b) => b.textContent);
    expect(labels.slice(0, 3)).toEqual(['店铺01', '店铺02', '店铺03']);
    times['back to the list, sorted by name'] = ms(start);

    console.info(
      `accounts view, 50 accounts (jsdom): ${Object.entries(times)
        .map(([what, t]) => `${what} ${t.toFixed(0)} ms`)
        .join('; ')}`,
    );
  });
});
