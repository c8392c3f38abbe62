import { PlayCircleOutlined } from '@ant-design/icons';
import { Button, Card, Spin, Tag } from 'antd';
import type { KeyboardEvent } from 'react';
import type { Account, EnvironmentUsage, Platform, Shop } from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { useInViewport } from '../../hooks/useSeen';
import { costLine } from '../environments/cost';
import { useFramePoller } from '../workspace/useFramePoller';
import { maskHint } from '../../text/mask';
import { formatClock } from '../../text/time';
import type { HealthEvent } from '../../store/health';
import { ExitStatusTag } from './ExitStatusTag';
import { CARD_FRAME, LOST_TAG, cardTitle, isLoggedIn } from './rules';

export interface PreviewCardProps {
  account: Account;
  platform: Platform | undefined;
  shops: Shop[];
  onOpen: () => void;
  onConfirmShop: () => void;
  onOpenLoginWindow: () => void;
  /** The login window is being opened: the button shows it and takes no repeat. */
  openingLoginWindow: boolean;
  /** Set when the monitor found the account's sign-in lost. */
  lost?: HealthEvent;
  onRelogin: () => void;
  relogging: boolean;
  /** The environment's cost while it runs; why it stopped on its own, when it did. */
  usage: EnvironmentUsage | undefined;
  note: string | undefined;
  onStop: () => void;
  stopping: boolean;
  /** The colour of the account's group, marking the card. */
  groupColor?: string;
}

/** One account on the preview wall: a small live picture while it is signed in. */
export function PreviewCard({
  account,
  platform,
  shops,
  onOpen,
  onConfirmShop,
  onOpenLoginWindow,
  openingLoginWindow,
  lost,
  onRelogin,
  relogging,
  usage,
  note,
  onStop,
  stopping,
  groupColor,
}: PreviewCardProps) {
  const loggedIn = isLoggedIn(account) && !lost;
  // A card scrolled out of sight asks for no pictures: each one wakes its environment.
  const [pictureRef, inViewport] = useInViewport<HTMLDivElement>();
  const { frame, error } = useFramePoller({
    accountId: account.id,
    enabled: loggedIn && inViewport,
    quality: CARD_FRAME.quality,
    scale: CARD_FRAME.scale,
    firstDelayMs: 0,
    pauseMs: CARD_FRAME.pauseMs,
  });

  let picture;
  if (lost) {
    picture = (
      <div className="mx-preview-state">
        <span>{lost.note}</span>
        <BusyButton size="small" type="primary" danger loading={relogging} onClick={onRelogin}>
          重新登录
        </BusyButton>
      </div>
    );
  } else if (loggedIn && frame) {
    picture = <img src={frame.src} alt={`${account.label} 预览`} draggable={false} />;
  } else if (loggedIn && error !== null) {
    picture = (
      <div className="mx-preview-state">
        <span>{note ?? '环境未启动'}</span>
        <Button
          size="small"
          type="primary"
          onClick={(e) => {
            e.stopPropagation();
            onOpen();
          }}
        >
          启动并打开
        </Button>
      </div>
    );
  } else if (loggedIn) {
    picture = (
      <div className="mx-preview-state">
        <Spin size="small" />
        <span>取帧中…</span>
      </div>
    );
  } else {
    picture = (
      <div className="mx-preview-state">
        <span>环境还没有登录</span>
        <BusyButton size="small" type="primary" loading={openingLoginWindow} onClick={onOpenLoginWindow}>
          打开登录窗口
        </BusyButton>
      </div>
    );
  }

  const hasShops = shops.length > 0;
  const right = loggedIn && frame ? formatClock(frame.at) : hasShops ? '' : '未确认店铺';

  return (
    <Card
      size="small"
      hoverable
      className="mx-preview-card"
      style={groupColor ? { borderTop: `3px solid ${groupColor}` } : undefined}
      styles={{ body: { padding: 0 } }}
    >
      <div
        ref={pictureRef}
        className={loggedIn ? 'mx-preview-picture is-live' : 'mx-preview-picture'}
        onClick={loggedIn ? onOpen : undefined}
        {...(loggedIn
          ? {
              role: 'button',
              tabIndex: 0,
              'aria-label': `打开 ${account.label}`,
              onKeyDown: (e: KeyboardEvent) => {
                if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
                e.preventDefault();
                onOpen();
              },
            }
          : {})}
      >
        {picture}
        {lost ? (
          <Tag className="mx-preview-tag" color={LOST_TAG.color}>
            {LOST_TAG.text}
          </Tag>
        ) : (
          <Tag className="mx-preview-tag" color={loggedIn ? 'success' : 'warning'}>
            {loggedIn ? '在线' : '待登录'}
          </Tag>
        )}
      </div>
      <div className="mx-preview-body">
        <div className="mx-preview-title">{cardTitle(account, shops)}</div>
        <div className="mx-preview-line">
          <span>
            {platform?.name ?? '—'}
            {account.login_hint ? ` · ${maskHint(account.login_hint)}` : ''}
          </span>
          <span>{right}</span>
        </div>
        {account.proxy ? (
          <div className="mx-preview-line">
            <ExitStatusTag proxy={account.proxy} />
          </div>
        ) : null}
        {usage ? (
          <div className="mx-preview-line">
            <span className="mono">{costLine(usage)}</span>
            <BusyButton size="small" type="link" danger loading={stopping} onClick={onStop}>
              停止环境
            </BusyButton>
          </div>
        ) : null}
        {loggedIn ? (
          hasShops ? (
            <Button block size="small" icon={<PlayCircleOutlined />} className="mx-preview-action" onClick={onOpen}>
              打开操作
            </Button>
          ) : (
            <Button block size="small" type="primary" ghost className="mx-preview-action" onClick={onConfirmShop}>
              确认店铺信息
            </Button>
          )
        ) : null}
      </div>
    </Card>
  );
}
