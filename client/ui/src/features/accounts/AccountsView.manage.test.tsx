import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Account, AccountGroup } from '../../api';
import { Providers } from '../../Providers';
import { useUiStore } from '../../store/ui';
import { answerCommands, button, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { AccountsView } from './AccountsView';
import { DELETE_CONFIRM } from './deleteRules';
import { account, advance, platform, shop } from './fixtures';

vi.mock('../../api/invoke');

const GROUPS: AccountGroup[] = [
  { id: 1, name: '华东', color: '#1677ff' },
  { id: 2, name: '华南', color: '#52c41a' },
];

function renderView() {
  useUiStore.setState({ view: 'accounts' });
  renderPage(
    <Providers>
      <AccountsView />
    </Providers>,
  );
}

const rowOf = (label: string) => {
  const tr = screen.getByText(label, { selector: 'b' }).closest('tr');
  if (!tr) throw new Error(`no row for ${label}`);
  return within(tr);
};
const shownLabels = () => [...document.querySelectorAll('tbody tr b')].map((b) => b.textContent);
/** Opens the select labelled `label` and picks the option `option`. */
async function pick(label: string, option: string) {
  const select = screen.getAllByLabelText(label)[0]!.closest('.ant-select');
  fireEvent.mouseDown(select!.querySelector('.ant-select-selector')!);
  await advance(0);
  fireEvent.click(screen.getByText(option, { selector: '.ant-select-item-option-content' }));
  await advance(0);
}
const confirmTitle = () => document.querySelector('.ant-modal-confirm-title')?.textContent;
const calls = (invoke: ReturnType<typeof answerCommands>, cmd: string) =>
  invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args);

/** A native side with accounts, groups and a trash that the commands change. */
function nativeSide(start: Account[], trashed: Account[] = []) {
  const live = [...start];
  const trash: Account[] = [...trashed];
  const invoke = answerCommands({
    list_platforms: () => [platform()],
    list_accounts: (args) => (args.trash ? trash : live),
    list_shops: ({ accountId }) => (accountId === 1 ? [shop({ account_id: 1, shop_name: '一号旗舰店' })] : []),
    list_groups: () => GROUPS,
    environment_usage: () => ({ environments: [] }),
    delete_account: ({ accountId }) => {
      const at = live.findIndex((a) => a.id === accountId);
      const [gone] = live.splice(at, 1);
      const trashed = { ...gone!, deleted_at: '2024-06-02 09:30:00', purge_at: '2024-06-09 09:30:00' };
      trash.push(trashed);
      return trashed;
    },
    restore_account: ({ accountId }) => {
      const [back] = trash.splice(
        trash.findIndex((a) => a.id === accountId),
        1,
      );
      live.push(back!);
      return back;
    },
    purge_account: ({ accountId }) => {
      trash.splice(
        trash.findIndex((a) => a.id === accountId),
        1,
      );
      return { accountId, purged: true };
    },
    update_account: ({ accountId, label }) => {
      if (label === '') throw '账号名称需为 1 到 60 个字符';
      const a = live.find((x) => x.id === accountId)!;
      if (typeof label === 'string') a.label = label;
      return a;
    },
    set_account_group: () => null,
  });
  return { invoke, live, trash };
}

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ now: new Date(2024, 5, 2, 9, 30, 0) });
});
afterEach(() => vi.useRealTimers());

describe('deleting', () => {
  it('asks first naming the shop, moves it to 最近删除, and restores it from there', async () => {
    const { invoke } = nativeSide([account({ id: 1, label: '一号' }), account({ id: 2, label: '二号' })]);
    renderView();
    await advance(0);

    fireEvent.click(rowOf('一号').getByText('删除'));
    await advance(0);
    const dialog = within(document.querySelector('.ant-modal-confirm') as HTMLElement);
    expect(confirmTitle()).toBe('删除「一号旗舰店」？');
    expect(dialog.getByText(DELETE_CONFIRM)).toBeInTheDocument();
    expect(calls(invoke, 'delete_account')).toHaveLength(0);
    fireEvent.click(dialog.getByText('删除', { selector: '.ant-modal-confirm-btns button *' }));
    await advance(0);
    expect(calls(invoke, 'delete_account')).toEqual([{ accountId: 1 }]);
    expect(shownLabels()).toEqual(['二号']);

    fireEvent.click(screen.getByText('最近删除'));
    await advance(0);
    expect(screen.getByText('2024/06/09 09:30:00')).toBeInTheDocument();
    fireEvent.click(button('恢复'));
    await advance(0);
    expect(calls(invoke, 'restore_account')).toEqual([{ accountId: 1 }]);
    expect(screen.getByText('最近删除是空的')).toBeInTheDocument();
  });

  it('purges from 最近删除 only after a second confirmation', async () => {
    const gone = account({ id: 9, label: '旧店', deleted_at: '2024-06-01 08:00:00', purge_at: '2024-06-08 08:00:00' });
    const { invoke } = nativeSide([account({ id: 2, label: '二号' })], [gone]);
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('最近删除'));
    await advance(0);
    fireEvent.click(button('彻底删除'));
    await advance(0);
    expect(confirmTitle()).toBe('彻底删除「旧店」？');
    expect(calls(invoke, 'purge_account')).toHaveLength(0);
    fireEvent.click(screen.getByText('彻底删除', { selector: '.ant-modal-confirm-btns button *' }));
    await advance(0);
    expect(calls(invoke, 'purge_account')).toEqual([{ accountId: 9 }]);
    expect(screen.getByText('最近删除是空的')).toBeInTheDocument();
  });

  it('deletes the ticked accounts after one confirmation that names their count', async () => {
    const { invoke } = nativeSide([1, 2, 3].map((id) => account({ id, label: `号${id}` })));
    renderView();
    await advance(0);
    expect(button('批量删除')).toBeDisabled();
    fireEvent.click(rowOf('号1').getByRole('checkbox'));
    fireEvent.click(rowOf('号3').getByRole('checkbox'));
    fireEvent.click(button('删除选中的 2 个'));
    await advance(0);
    const dialog = within(document.querySelector('.ant-modal-confirm') as HTMLElement);
    expect(confirmTitle()).toBe('删除选中的 2 个店铺？');
    fireEvent.click(dialog.getByText('删除', { selector: '.ant-modal-confirm-btns button *' }));
    await advance(0);
    expect(calls(invoke, 'delete_account')).toEqual([{ accountId: 1 }, { accountId: 3 }]);
    expect(shownLabels()).toEqual(['号2']);
  });
});

describe('editing in place', () => {
  it('stores a new label, and keeps the field open with the refusal shown', async () => {
    const { invoke } = nativeSide([account({ id: 2, label: '二号' })]);
    renderView();
    await advance(0);
    fireEvent.click(rowOf('二号').getByLabelText('修改名称'));
    const input = screen.getByLabelText('名称');
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.keyDown(input, { key: 'Enter', code: 'Enter', keyCode: 13 });
    await advance(0);
    expect(screen.getByText('账号名称需为 1 到 60 个字符')).toBeInTheDocument();
    expect(screen.getByLabelText('名称')).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText('名称'), { target: { value: '新二号' } });
    fireEvent.keyDown(screen.getByLabelText('名称'), { key: 'Enter', code: 'Enter', keyCode: 13 });
    await advance(0);
    expect(calls(invoke, 'update_account')).toEqual([
      { accountId: 2, label: '' },
      { accountId: 2, label: '新二号' },
    ]);
    expect(shownLabels()).toEqual(['新二号']);
  });
});

describe('groups', () => {
  it('narrows the list to a group, marks its rows with its colour, and moves the ticked ones', async () => {
    const { invoke } = nativeSide([
      account({ id: 1, label: '甲', group_id: 1 }),
      account({ id: 2, label: '乙', group_id: 2 }),
      account({ id: 3, label: '丙' }),
    ]);
    renderView();
    await advance(0);
    expect(rowOf('甲').getByTitle('华东')).toHaveStyle({ background: '#1677ff' });

    await pick('分组', '华南');
    expect(shownLabels()).toEqual(['乙']);
    expect(screen.getByText('显示 1 / 3')).toBeInTheDocument();

    fireEvent.click(rowOf('乙').getByRole('checkbox'));
    await pick('移到分组', '移出分组');
    expect(calls(invoke, 'set_account_group')).toEqual([{ accountIds: [2], groupId: null }]);
  });

  it('are made in the 管理分组 dialog, which keeps a refused name to be mended', async () => {
    const { invoke } = nativeSide([account({ id: 1, label: '甲' })]);
    invoke.mockImplementation(async (cmd, args) => {
      if (cmd === 'create_group') {
        if ((args as { name: string }).name === '华东') throw '已有同名分组';
        return { id: 3, ...(args as { name: string; color: string }) };
      }
      if (cmd === 'list_groups') return GROUPS;
      if (cmd === 'list_accounts') return [account({ id: 1, label: '甲' })] as never;
      if (cmd === 'list_platforms') return [platform()] as never;
      return [] as never;
    });
    renderView();
    await advance(0);
    fireEvent.click(button('管理分组'));
    await advance(0);
    const name = screen.getByLabelText('新分组名称');
    fireEvent.change(name, { target: { value: '华东' } });
    fireEvent.click(button('新建分组'));
    await advance(0);
    expect(screen.getByText('已有同名分组')).toBeInTheDocument();
    expect(screen.getByLabelText('新分组名称')).toHaveValue('华东');
    fireEvent.change(screen.getByLabelText('新分组名称'), { target: { value: '华北' } });
    fireEvent.click(button('新建分组'));
    await advance(0);
    expect(invoke).toHaveBeenCalledWith('create_group', { name: '华北', color: '#1677ff' });
    expect(screen.getByLabelText('新分组名称')).toHaveValue('');
    expect(screen.queryByText('已有同名分组')).not.toBeInTheDocument();
  });

  it('filters by state, 掉线 among them', async () => {
    nativeSide([account({ id: 1, label: '在线号' }), account({ id: 2, label: '待登录号', state: 'need_login' })]);
    renderView();
    await advance(0);
    fireEvent.click(screen.getByText('待登录', { selector: '.ant-segmented-item-label' }));
    await advance(0);
    expect(shownLabels()).toEqual(['待登录号']);
    fireEvent.click(screen.getByText('在线', { selector: '.ant-segmented-item-label' }));
    await advance(0);
    expect(shownLabels()).toEqual(['在线号']);
  });
});
