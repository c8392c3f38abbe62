import { Button, Empty, Table, Tag, Tooltip } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { Account, AccountGroup, EnvironmentUsage, Id, Platform, Shop } from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { costLine, environmentTag } from '../environments/cost';
import { maskHint } from '../../text/mask';
import { formatDateTime } from '../../text/time';
import type { HealthMarks } from '../../store/health';
import { ExitStatusTag } from './ExitStatusTag';
import { InlineEdit } from './InlineEdit';
import { groupOf } from './viewRules';
import { proxyText } from './proxyRules';
import { LOST_TAG, STATE_TAGS, isLoggedIn, profileName } from './rules';

export interface AccountTableProps {
  accounts: Account[];
  platforms: Platform[];
  shops: Record<Id, Shop[]>;
  onOpen: (account: Account) => void;
  onDetach: (account: Account) => void;
  /** Whether the account's headed window is being opened. */
  detaching: (account: Account) => boolean;
  onConfirmShop: (account: Account) => void;
  /** Accounts whose sign-in was found lost. */
  marks: HealthMarks;
  onRelogin: (account: Account) => void;
  relogging: (account: Account) => boolean;
  /** The running environments by account, and why one stopped on its own. */
  usage: Record<Id, EnvironmentUsage>;
  notes: Record<Id, string>;
  onStop: (account: Account) => void;
  stopping: (account: Account) => boolean;
  /** Opens the account's exit proxy for editing. */
  onEditProxy: (account: Account) => void;
  /** The ticked accounts, for the batch actions. */
  selected: Id[];
  onSelect: (ids: Id[]) => void;
  /** The groups, for each row's colour mark. */
  groups: AccountGroup[];
  /** Store an edit; a rejection keeps the field open. */
  onEdit: (account: Account, edit: { label?: string; remark?: string | null }) => Promise<unknown>;
  onDelete: (account: Account) => void;
}

/** The list mode of the accounts card: one row per account with its actions. */
export function AccountTable({
  accounts,
  platforms,
  shops,
  onOpen,
  onDetach,
  detaching,
  onConfirmShop,
  marks,
  onRelogin,
  relogging,
  usage,
  notes,
  onStop,
  stopping,
  onEditProxy,
  selected,
  onSelect,
  groups,
  onEdit,
  onDelete,
}: AccountTableProps) {
  const platformName = (id: Id) => platforms.find((p) => p.id === id)?.name ?? '—';
  const shopsOf = (a: Account) => shops[a.id] ?? [];

  const columns: ColumnsType<Account> = [
    {
      title: '账号',
      key: 'label',
      render: (_, a) => {
        const group = groupOf(a, groups);
        return (
          <>
            <InlineEdit value={a.label} name="名称" maxLength={60} onSave={(label) => onEdit(a, { label })}>
              {group ? <span className="mx-group-dot" style={{ background: group.color }} title={group.name} /> : null}
              <b>{a.label}</b>
            </InlineEdit>
            {a.login_hint ? <div className="mx-row-hint">{maskHint(a.login_hint)}</div> : null}
            <div>
              <InlineEdit
                value={a.remark ?? ''}
                name="备注"
                maxLength={200}
                placeholder="添加备注"
                onSave={(remark) => onEdit(a, { remark })}
              >
                <span className={a.remark ? 'mx-row-hint' : 'mx-row-hint is-empty'}>{a.remark ?? '添加备注'}</span>
              </InlineEdit>
            </div>
          </>
        );
      },
    },
    { title: '平台', key: 'platform', width: 90, render: (_, a) => platformName(a.platform_id) },
    {
      title: '环境',
      key: 'profile',
      width: 200,
      render: (_, a) => <span className="mono mx-row-profile">{profileName(a.profile_path)}</span>,
    },
    {
      title: '出口',
      key: 'proxy',
      width: 170,
      render: (_, a) => (
        <>
          <span className="mono mx-row-profile">{proxyText(a.proxy)}</span>
          {a.proxy?.username ? <div className="mx-row-hint">{`用户 ${a.proxy.username}`}</div> : null}
          <ExitStatusTag proxy={a.proxy} />
        </>
      ),
    },
    {
      title: '登录态',
      key: 'state',
      width: 90,
      render: (_, a) =>
        marks[a.id] ? (
          <Tooltip title={marks[a.id]?.note}>
            <Tag color={LOST_TAG.color}>{LOST_TAG.text}</Tag>
          </Tooltip>
        ) : (
          <Tag color={STATE_TAGS[a.state].color}>{STATE_TAGS[a.state].text}</Tag>
        ),
    },
    {
      title: '运行',
      key: 'running',
      width: 190,
      render: (_, a) => {
        const running = usage[a.id];
        const tag = environmentTag(running);
        return (
          <>
            <Tag color={tag.color}>{tag.text}</Tag>
            {running ? <div className="mx-row-hint mono">{costLine(running)}</div> : null}
            {!running && notes[a.id] ? <div className="mx-row-hint">{notes[a.id]}</div> : null}
          </>
        );
      },
    },
    {
      title: '店铺',
      key: 'shops',
      width: 170,
      render: (_, a) => {
        const list = shopsOf(a);
        if (list.length === 0) return <Tag color="warning">未确认</Tag>;
        return list.map((s) => (
          <Tag key={s.id} color={s.is_primary ? 'blue' : undefined}>
            {s.shop_name}
          </Tag>
        ));
      },
    },
    {
      title: '最近登录',
      key: 'last',
      width: 150,
      render: (_, a) => (a.last_login_at ? <span className="mono">{formatDateTime(a.last_login_at)}</span> : '—'),
    },
    {
      title: '操作',
      key: 'actions',
      width: 300,
      render: (_, a) => {
        const loggedIn = isLoggedIn(a);
        return (
          <div className="mx-row-actions">
            {marks[a.id] ? (
              <BusyButton size="small" type="primary" danger loading={relogging(a)} onClick={() => onRelogin(a)}>
                重新登录
              </BusyButton>
            ) : null}
            <Button size="small" onClick={() => onOpen(a)}>
              {loggedIn ? '打开环境' : '继续登录'}
            </Button>
            <Button size="small" onClick={() => onEditProxy(a)}>
              代理
            </Button>
            {loggedIn ? (
              <BusyButton size="small" loading={detaching(a)} onClick={() => onDetach(a)}>
                有头窗口
              </BusyButton>
            ) : null}
            {usage[a.id] ? (
              <BusyButton size="small" danger loading={stopping(a)} onClick={() => onStop(a)}>
                停止环境
              </BusyButton>
            ) : null}
            {loggedIn && shopsOf(a).length === 0 ? (
              <Button size="small" type="primary" ghost onClick={() => onConfirmShop(a)}>
                确认店铺
              </Button>
            ) : null}
            <Button size="small" type="text" danger onClick={() => onDelete(a)}>
              删除
            </Button>
          </div>
        );
      },
    },
  ];

  return (
    <Table<Account>
      size="small"
      rowKey="id"
      pagination={false}
      columns={columns}
      dataSource={accounts}
      onRow={(a) => {
        const color = groupOf(a, groups)?.color;
        return color ? { style: { boxShadow: `inset 3px 0 0 ${color}` } } : {};
      }}
      rowSelection={{ selectedRowKeys: selected, onChange: (keys) => onSelect(keys as Id[]) }}
      locale={{ emptyText: <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} /> }}
    />
  );
}
