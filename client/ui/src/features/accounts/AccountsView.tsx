import { PlusOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, Segmented, Select, Tag } from 'antd';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo, useRef, useState } from 'react';
import {
  deleteAccount,
  embedBrowser,
  errorText,
  purgeAccount,
  restoreAccount,
  setAccountGroup,
  updateAccount,
  type Account,
  type AccountGroup,
  type Id,
} from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { EmptyBlock } from '../../components/EmptyBlock';
import { PageHead } from '../../components/PageHead';
import { Strip } from '../../components/Strip';
import { ENVIRONMENTS_KEY, groupsQuery, trashQuery } from '../../queries/lists';
import { useAccountAction } from '../../queries/useAccountAction';
import { useHealthStore } from '../../store/health';
import { useEnvironmentsStore } from '../../store/environments';
import { useUiStore } from '../../store/ui';
import { useDetachBrowser, useOpenLoginWindow, useStopBrowser } from '../environments/actions';
import { stopNotes } from '../environments/cost';
import { useEnvironmentUsage } from '../environments/useEnvironmentWatch';
import { AccountTable } from './AccountTable';
import { ConfirmShopDialog } from './ConfirmShopDialog';
import { NewAccountWizard } from './NewAccountWizard';
import { PreviewCard } from './PreviewCard';
import { ProxyDialog } from './ProxyDialog';
import { BatchPanel, type BatchView } from './BatchPanel';
import { BatchProxyDialog } from './BatchProxyDialog';
import { DELETE_CONFIRM, TRASH_NOTE, deleteTitle } from './deleteRules';
import { GroupsDialog } from './GroupsDialog';
import { TrashTable } from './TrashTable';
import {
  DEFAULT_VIEW,
  SORT_OPTIONS,
  STATE_FILTERS,
  batchTargets,
  groupOf,
  viewAccounts,
  type GroupFilter,
  type SortKey,
  type StateFilter,
  type ViewOptions,
} from './viewRules';
import {
  STATE_TAGS,
  batchSummary,
  groupByPlatform,
  isLoggedIn,
  platformAddress,
  startConcurrency,
  stripCounts,
} from './rules';
import { queueProgress, runStartQueue, type StartQueue } from './startQueue';
import { useAccountsData } from './useAccountsData';
import { useRelogin } from './useRelogin';
import './accounts.css';

type Mode = '列表' | '预览' | '最近删除';

const NO_GROUPS: AccountGroup[] = [];
const NO_TRASH: Account[] = [];

export function AccountsView() {
  const data = useAccountsData();
  const { platforms, accounts, shops, loading, error, setActionError, reload } = data;
  const setView = useUiStore((s) => s.setView);
  const setActiveAccountId = useUiStore((s) => s.setActiveAccountId);
  const [mode, setMode] = useState<Mode>('列表');
  const [wizardOpen, setWizardOpen] = useState(false);
  const [confirming, setConfirming] = useState<Account | null>(null);
  const [editingProxy, setEditingProxy] = useState<Account | null>(null);
  const [selected, setSelected] = useState<Id[]>([]);
  const [batchProxyOpen, setBatchProxyOpen] = useState(false);
  const [batch, setBatch] = useState<BatchView | null>(null);
  const [options, setOptions] = useState<ViewOptions>(DEFAULT_VIEW);
  const [groupsOpen, setGroupsOpen] = useState(false);
  // Groups only mark and narrow the list: without them the accounts still show.
  const groups = useQuery(groupsQuery).data ?? NO_GROUPS;
  const trashList = useQuery({ ...trashQuery, enabled: mode === '最近删除' });
  const trash = trashList.data ?? NO_TRASH;
  const queueRef = useRef<StartQueue | null>(null);
  const { message, modal } = App.useApp();
  const client = useQueryClient();
  const marks = useHealthStore((s) => s.marks);
  const watchRelogin = useRelogin(setActionError, () => void reload());
  // Opening a window, detaching, stopping take seconds; one at a time per account and action.
  const loginWindow = useOpenLoginWindow();
  const detacher = useDetachBrowser();
  const stopper = useStopBrowser();
  const relogger = useAccountAction('relogin', (id: Id) =>
    watchRelogin(id, accounts.find((a) => a.id === id)?.label ?? ''),
  );
  const usage = useEnvironmentUsage();
  const stops = useEnvironmentsStore((s) => s.stops);
  const notes = useMemo(() => stopNotes(stops), [stops]);

  const counts = stripCounts(accounts, platforms);
  const shown = useMemo(
    () => viewAccounts(accounts, options, { marks, platforms }),
    [accounts, options, marks, platforms],
  );
  // The batch actions take the ticked accounts, or the accounts the view shows (a group's).
  const targets = batchTargets(shown, selected, options, 'start');
  const proxyTargets = batchTargets(shown, selected, options, 'proxy');
  const afterChange = () =>
    Promise.all([reload(), client.invalidateQueries({ queryKey: ENVIRONMENTS_KEY })]).then(() => undefined);

  const deleter = useAccountAction('delete', (id: Id) => deleteAccount(id));
  const restorer = useAccountAction('restore', (id: Id) => restoreAccount(id));
  const purger = useAccountAction('purge', (id: Id) => purgeAccount(id));

  async function removeAccounts(list: Account[]) {
    const failed: string[] = [];
    for (const a of list) {
      try {
        await deleter.run(a.id);
      } catch (err) {
        failed.push(`${a.label}：${errorText(err)}`);
      }
    }
    setSelected((ids) => ids.filter((id) => !list.some((a) => a.id === id)));
    setActionError(failed.length > 0 ? `有 ${failed.length} 个账号没有删除：${failed.join('；')}` : null);
    if (failed.length < list.length) void message.success(`已移到「最近删除」：${list.length - failed.length} 个`);
    await afterChange();
  }

  function confirmDelete(list: Account[]) {
    if (list.length === 0) return;
    void modal.confirm({
      title: deleteTitle(list, shops),
      content: (
        <>
          <p>{DELETE_CONFIRM}</p>
          <p className="mx-row-hint">{TRASH_NOTE}</p>
        </>
      ),
      okText: '删除',
      okButtonProps: { danger: true },
      cancelText: '取消',
      onOk: () => removeAccounts(list),
    });
  }

  async function restore(a: Account) {
    await guarded(restorer.run(a.id));
    await afterChange();
  }
  async function purge(a: Account) {
    await guarded(purger.run(a.id));
    await afterChange();
  }
  async function edit(a: Account, change: { label?: string; remark?: string | null }) {
    try {
      await updateAccount(a.id, change);
      setActionError(null);
      await reload();
    } catch (err) {
      setActionError(errorText(err));
      throw err;
    }
  }
  async function moveToGroup(groupId: Id | null) {
    const ids = proxyTargets.map((a) => a.id);
    if (ids.length === 0) return;
    await guarded(setAccountGroup(ids, groupId));
    await reload();
  }

  function openAccount(id: Id) {
    setActiveAccountId(id);
    setView('workspace');
  }

  async function batchStart() {
    const signedIn = targets.filter(isLoggedIn);
    if (queueRef.current || signedIn.length === 0) return;
    // Only signed-in accounts: embedding one whose user is signing in would restart that window
    // headless. The others are named, so nobody wonders why theirs did not start.
    const skipped = targets
      .filter((a) => !isLoggedIn(a))
      .map((a) => ({ accountId: a.id, label: a.label, reason: STATE_TAGS[a.state].text }));
    const concurrency = await startConcurrency();
    const queue = runStartQueue(signedIn, {
      concurrency,
      start: (id) => embedBrowser(id),
      onChange: (items) => setBatch({ items, skipped, running: true }),
      errorText,
    });
    queueRef.current = queue;
    const items = await queue.done;
    queueRef.current = null;
    setBatch({ items, skipped, running: false });
    const progress = queueProgress(items);
    const summary = batchSummary({
      started: progress.started,
      failed: progress.failed,
      skipped: skipped.length,
      cancelled: progress.cancelled,
    });
    setActionError(summary.error);
    if (summary.note) void message.success(summary.note);
    await Promise.all([reload(), client.invalidateQueries({ queryKey: ENVIRONMENTS_KEY })]);
  }

  // A slow action whose failure goes to the view's alert.
  const guarded = async (run: Promise<unknown>) => {
    try {
      await run;
    } catch (err) {
      setActionError(errorText(err));
    }
  };
  const showLoginWindow = (id: Id) => guarded(loginWindow.run(id));
  const detach = (id: Id) => guarded(detacher.run(id));
  const relogin = (a: Account) => relogger.run(a.id);
  const stop = (id: Id) => guarded(stopper.run(id));

  let body;
  if (mode === '最近删除') {
    body = (
      <TrashTable
        accounts={trash}
        platforms={platforms}
        onRestore={restore}
        onPurge={purge}
        restoring={restorer.isPending}
        purging={purger.isPending}
      />
    );
  } else if (accounts.length === 0) {
    body = (
      <EmptyBlock
        title="还没有账号"
        body="点「新建账号」选平台，客户端会拉起一个独立浏览器窗口，在里面完成扫码或验证码登录后即可自动标记。"
      />
    );
  } else if (mode === '预览') {
    body = (
      <div className="mx-preview-wall">
        {groupByPlatform(platforms, shown).map(({ platform, accounts: members }) => (
          <section key={platform.id} className="mx-preview-group">
            <div className="mx-preview-group-head">
              <b>{platform.name}</b>
              <Tag>{`${members.length} 个环境`}</Tag>
              <span className="mono">{platformAddress(platform)}</span>
            </div>
            <div className="mx-preview-grid">
              {members.map((account) => (
                <PreviewCard
                  key={account.id}
                  account={account}
                  platform={platform}
                  shops={shops[account.id] ?? []}
                  onOpen={() => openAccount(account.id)}
                  onConfirmShop={() => setConfirming(account)}
                  onOpenLoginWindow={() => void showLoginWindow(account.id)}
                  openingLoginWindow={loginWindow.isPending(account.id)}
                  lost={marks[account.id]}
                  onRelogin={() => void relogin(account)}
                  relogging={relogger.isPending(account.id)}
                  usage={usage[account.id]}
                  note={notes[account.id]}
                  onStop={() => void stop(account.id)}
                  stopping={stopper.isPending(account.id)}
                  groupColor={groupOf(account, groups)?.color}
                />
              ))}
            </div>
          </section>
        ))}
      </div>
    );
  } else {
    body = (
      <AccountTable
        accounts={shown}
        platforms={platforms}
        shops={shops}
        onOpen={(a) => openAccount(a.id)}
        onDetach={(a) => void detach(a.id)}
        detaching={(a) => detacher.isPending(a.id)}
        onConfirmShop={setConfirming}
        marks={marks}
        onRelogin={(a) => void relogin(a)}
        relogging={(a) => relogger.isPending(a.id)}
        usage={usage}
        notes={notes}
        onStop={(a) => void stop(a.id)}
        stopping={(a) => stopper.isPending(a.id)}
        onEditProxy={setEditingProxy}
        selected={selected}
        onSelect={setSelected}
        groups={groups}
        onEdit={edit}
        onDelete={(a) => confirmDelete([a])}
      />
    );
  }
  const groupOptions = [
    { value: 'all' as GroupFilter, label: '全部分组' },
    { value: 'none' as GroupFilter, label: '未分组' },
    ...groups.map((g) => ({ value: g.id, label: g.name })),
  ];
  const listing = mode !== '最近删除';

  return (
    <>
      <PageHead
        eyebrow="运营"
        title="店铺与环境"
        sub={
          <>
            账号绑定独立的隔离浏览器环境，出口代理各自一套。凭据只在本机加密存储，<b>不上传云端</b>
            {'。 卡片里就是该店铺的实时画面，点开即可在界面内操作。'}
          </>
        }
        actions={
          <>
            <Button icon={<PlusOutlined />}>新增平台</Button>
            <Button type="primary" icon={<PlusOutlined />} onClick={() => setWizardOpen(true)}>
              新建账号
            </Button>
          </>
        }
      />
      {error ? <Alert className="mx-view-alert" type="error" showIcon message={error} /> : null}
      <Strip
        cells={[
          { label: '店铺账号', value: counts.all },
          { label: '已登录', value: counts.loggedIn },
          { label: '待登录', value: counts.waiting },
          { label: '平台', value: counts.platforms },
        ]}
      />
      <Card
        size="small"
        title="环境一览"
        loading={loading}
        extra={
          <div className="mx-card-tools">
            <Segmented<Mode> size="small" options={['列表', '预览', '最近删除']} value={mode} onChange={setMode} />
            <BusyButton
              size="small"
              disabled={!listing || !targets.some(isLoggedIn)}
              loading={batch?.running ?? false}
              onClick={() => void batchStart()}
            >
              批量启动环境
            </BusyButton>
            <Button
              size="small"
              disabled={!listing || proxyTargets.length === 0}
              onClick={() => setBatchProxyOpen(true)}
            >
              批量设置代理
            </Button>
          </div>
        }
      >
        {listing && accounts.length > 0 ? (
          <div className="mx-accounts-tools" role="toolbar" aria-label="筛选与排序">
            <Select<GroupFilter>
              size="small"
              aria-label="分组"
              className="mx-tool-select"
              value={options.group}
              options={groupOptions}
              onChange={(group) => setOptions((o) => ({ ...o, group }))}
            />
            <Segmented<StateFilter>
              size="small"
              options={STATE_FILTERS}
              value={options.state}
              onChange={(state) => setOptions((o) => ({ ...o, state }))}
            />
            <Select<SortKey>
              size="small"
              aria-label="排序"
              className="mx-tool-select"
              value={options.sort}
              options={SORT_OPTIONS}
              onChange={(sort) => setOptions((o) => ({ ...o, sort }))}
            />
            <span className="mx-tool-count">{`显示 ${shown.length} / ${accounts.length}`}</span>
            <span className="mx-tool-gap" />
            <Select<Id | 'none'>
              size="small"
              aria-label="移到分组"
              className="mx-tool-select"
              placeholder={selected.length > 0 ? `选中的 ${selected.length} 个移到分组` : '显示的账号移到分组'}
              value={null}
              disabled={proxyTargets.length === 0}
              options={[
                ...groups.map((g) => ({ value: g.id, label: g.name })),
                { value: 'none' as const, label: '移出分组' },
              ]}
              onChange={(value) => void moveToGroup(value === 'none' ? null : value)}
            />
            <Button size="small" onClick={() => setGroupsOpen(true)}>
              管理分组
            </Button>
            <Button
              size="small"
              danger
              disabled={selected.length === 0}
              onClick={() => confirmDelete(shown.filter((a) => selected.includes(a.id)))}
            >
              {selected.length > 0 ? `删除选中的 ${selected.length} 个` : '批量删除'}
            </Button>
          </div>
        ) : null}
        {batch ? (
          <BatchPanel batch={batch} onCancel={() => queueRef.current?.cancel()} onClose={() => setBatch(null)} />
        ) : null}
        {body}
      </Card>
      <NewAccountWizard
        open={wizardOpen}
        onClose={() => setWizardOpen(false)}
        onFinished={(account) => {
          void reload();
          openAccount(account.id);
        }}
      />
      <ProxyDialog
        account={editingProxy}
        onClose={() => setEditingProxy(null)}
        onSaved={() => {
          setEditingProxy(null);
          void reload();
        }}
      />
      <BatchProxyDialog
        open={batchProxyOpen}
        accounts={proxyTargets}
        onClose={() => setBatchProxyOpen(false)}
        onApplied={() => void reload()}
      />
      <GroupsDialog open={groupsOpen} groups={groups} onClose={() => setGroupsOpen(false)} onChanged={() => reload()} />
      <ConfirmShopDialog
        account={confirming}
        onClose={() => setConfirming(null)}
        onSaved={() => {
          setConfirming(null);
          void reload();
        }}
      />
    </>
  );
}
