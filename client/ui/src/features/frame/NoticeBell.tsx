import { BellOutlined } from '@ant-design/icons';
import { Badge, Button, Empty, Popover, Tooltip } from 'antd';
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import type { Id } from '../../api';
import { accountsQuery } from '../../queries/lists';
import { NOTICE_TITLES, useNoticeStore, useUnreadCount, type Notice } from '../../store/notices';
import { useUiStore } from '../../store/ui';
import { formatDateTime } from '../../text/time';

/** The bell: this run's notices, newest first, with how many are unread; each opens its shop. */
export function NoticeBell() {
  const [open, setOpen] = useState(false);
  const notices = useNoticeStore((s) => s.notices);
  const markRead = useNoticeStore((s) => s.markRead);
  const unread = useUnreadCount();
  const accounts = useQuery(accountsQuery).data ?? [];
  const setView = useUiStore((s) => s.setView);
  const setActiveAccountId = useUiStore((s) => s.setActiveAccountId);
  const labelOf = (id: Id) => accounts.find((a) => a.id === id)?.label ?? `账号 ${id}`;

  function openShop(notice: Notice) {
    setOpen(false);
    setActiveAccountId(notice.accountId);
    setView('workspace');
  }

  const list =
    notices.length === 0 ? (
      <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="本次运行还没有通知" />
    ) : (
      <ul className="mx-notices" aria-label="通知列表">
        {notices.map((n) => (
          <li key={n.id}>
            <button type="button" className="mx-notice" onClick={() => openShop(n)}>
              <span className="mx-notice-head">
                <b>{`${NOTICE_TITLES[n.kind]} · ${labelOf(n.accountId)}`}</b>
                <span className="mono">{formatDateTime(n.at)}</span>
              </span>
              <span className="mx-notice-text">{n.text}</span>
            </button>
          </li>
        ))}
      </ul>
    );

  return (
    <Popover
      trigger="click"
      placement="bottomRight"
      title="通知"
      content={list}
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        // Opened, they count as read; what comes in while the list is open counts again.
        if (next) markRead();
      }}
    >
      <Tooltip title="通知">
        <Badge count={unread} size="small" offset={[-4, 4]}>
          <Button
            type="text"
            size="small"
            icon={<BellOutlined />}
            aria-label={unread > 0 ? `通知，${unread} 条未读` : '通知'}
          />
        </Badge>
      </Tooltip>
    </Popover>
  );
}
