import { ExpandOutlined, ExportOutlined, ReloadOutlined } from '@ant-design/icons';
import { Alert, Button, Card, Spin, Tag } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { embedBrowser, errorText, type Id } from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { EmptyBlock } from '../../components/EmptyBlock';
import { PageHead } from '../../components/PageHead';
import { useUiStore } from '../../store/ui';
import { useAccountLists } from '../accounts/useAccountsData';
import { useDetachBrowser, useEmbedBrowser, useOpenLoginWindow, useStopBrowser } from '../environments/actions';
import { formatClock } from '../../text/time';
import { LiveView } from './LiveView';
import { useScreencast, type Layout } from './useScreencast';
import './workspace.css';

const SUB =
  '画面是该店铺那一个 Chromium 实例的实时画面，点一下画面就能直接操作：打字、拖动、右键、滚动都送到店铺页面。无头不占前台；要用真窗口就切有头，切过去还是这一页。';

export function WorkspaceView() {
  const activeAccountId = useUiStore((s) => s.activeAccountId);
  const setView = useUiStore((s) => s.setView);

  if (activeAccountId === null) {
    return (
      <>
        <PageHead
          eyebrow="运营"
          title="店铺环境"
          sub="每个账号一套独立 Chromium 环境：独立 Profile、Cookie 与出口代理，互不串号。"
        />
        <Card size="small">
          <EmptyBlock title="还没有选择店铺" body="到「店铺与环境」里点某个店铺，就会进入这里的操作视图。" />
          <div className="mx-ws-empty-action">
            <Button type="primary" onClick={() => setView('accounts')}>
              去店铺与环境
            </Button>
          </div>
        </Card>
      </>
    );
  }
  return <Workspace key={activeAccountId} accountId={activeAccountId} />;
}

/** What the view shows for its account: the picture, the sign-in prompt, or that it is gone. */
type Entry = 'live' | 'signed-out' | 'missing';

function Workspace({ accountId }: { accountId: Id }) {
  const setView = useUiStore((s) => s.setView);
  const setActiveAccountId = useUiStore((s) => s.setActiveAccountId);
  const lists = useAccountLists();
  const account = lists.accounts.data?.find((a) => a.id === accountId);
  const platform = lists.platforms.data?.find((p) => p.id === account?.platform_id);
  const [entry, setEntry] = useState<Entry | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(true);
  const [embedFailed, setEmbedFailed] = useState(false);
  const [headed, setHeaded] = useState(false);
  // Switching and opening the login window take seconds; one of each at a time.
  const detacher = useDetachBrowser();
  const embedder = useEmbedBrowser();
  const loginWindow = useOpenLoginWindow();
  const stopper = useStopBrowser();

  // Decided once, from lists no fetch is about to replace (a reload after the wizard saved is
  // waited for): a sign-in lost or regained later must not start or restart the browser.
  const settled = !lists.accounts.isFetching && !lists.platforms.isFetching;
  if (entry === undefined && settled && !lists.accounts.isPending && !lists.platforms.isPending) {
    const failure =
      lists.accounts.data && lists.platforms.data ? null : (lists.accounts.error ?? lists.platforms.error);
    setEntry(!account || failure ? 'missing' : account.state === 'normal' ? 'live' : 'signed-out');
    if (failure) setError(errorText(failure));
  }

  const live = entry === 'live';
  const known = live || entry === 'signed-out';
  useEffect(() => {
    if (!known) return;
    if (!live) {
      setStarting(false);
      return;
    }
    let left = false;
    setStarting(true);
    embedBrowser(accountId).then(
      () => {
        if (left) return;
        setHeaded(false);
        setStarting(false);
        setEmbedFailed(false);
        setError(null);
      },
      (err) => {
        if (left) return;
        setError(errorText(err));
        setEmbedFailed(true);
        setStarting(false);
      },
    );
    return () => {
      left = true;
    };
  }, [accountId, known, live]);

  // The stream waits for the entry embedding and for every switch, so that it streams the browser
  // that stays: a switch starts the browser anew.
  const frames = useRef<((frame: string) => void) | null>(null);
  const bindFrames = useCallback((show: ((frame: string) => void) | null) => {
    frames.current = show;
  }, []);
  const showFrame = useCallback((frame: string) => frames.current?.(frame), []);
  const [fit, setFit] = useState(false);

  // The switch waits for the entry embedding: an embed and a detach racing each other leave
  // the mode tag contradicting the real window.
  const switching = detacher.isPending(accountId) || embedder.isPending(accountId);
  // The page is laid out for the view's room, once the view has one; fitted, it keeps the
  // standard window and the view scales it down.
  const [room, setRoom] = useState<Layout | null>(null);
  const measured = room !== null || typeof ResizeObserver === 'undefined';
  const stream = useScreencast(
    accountId,
    live && !starting && !switching && (fit || measured),
    showFrame,
    fit ? null : room,
  );
  const switchTo = async (nextHeaded: boolean) => {
    if (switching) return;
    setError(null);
    try {
      const done = await (nextHeaded ? detacher : embedder).run(accountId);
      if (done === undefined) return;
      setHeaded(nextHeaded);
      if (!nextHeaded) setEmbedFailed(false);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const showLoginWindow = async () => {
    try {
      await loginWindow.run(accountId);
    } catch (err) {
      setError(errorText(err));
    }
  };

  function backToAccounts() {
    setActiveAccountId(null);
    setView('accounts');
  }

  // Stopping ends the picture too: the view would only start it again, so it is left.
  const stopEnvironment = async () => {
    try {
      if ((await stopper.run(accountId)) === undefined) return;
    } catch (err) {
      setError(errorText(err));
      return;
    }
    backToAccounts();
  };

  let body;
  if (entry === undefined) {
    body = (
      <Card size="small">
        <div className="mx-ws-loading">
          <Spin />
          <span>加载中…</span>
        </div>
      </Card>
    );
  } else if (entry === 'missing') {
    body = (
      <Card size="small">
        <EmptyBlock
          title="找不到这个店铺"
          body="它可能已被删除，或者店铺列表没能读出来。回到「店铺与环境」重新选一个。"
        />
        <div className="mx-ws-empty-action">
          <Button type="primary" onClick={backToAccounts}>
            返回店铺与环境
          </Button>
        </div>
      </Card>
    );
  } else if (!live) {
    body = (
      <Card size="small" title="尚未登录" extra={<Tag color="warning">待登录</Tag>}>
        <EmptyBlock
          title="这个账号还没完成登录"
          body="登录必须在真实窗口里扫码或收验证码。点下面的按钮拉起窗口，登录完成后回来这里。"
        />
        <div className="mx-ws-empty-action">
          <BusyButton type="primary" loading={loginWindow.isPending(accountId)} onClick={() => void showLoginWindow()}>
            打开登录窗口
          </BusyButton>
        </div>
      </Card>
    );
  } else {
    const time = stream.at ? formatClock(stream.at) : '—';
    body = (
      <Card
        size="small"
        className="mx-ws-card"
        styles={{ body: { padding: 0 } }}
        title={
          <span className="mx-ws-title">
            浏览器画面
            {starting ? (
              <Tag color="warning">启动中</Tag>
            ) : embedFailed ? (
              <Tag color="error">启动失败</Tag>
            ) : (
              <Tag color="success">实时</Tag>
            )}
            <span className="mono">{`${platform?.name ?? '—'} · ${time}`}</span>
          </span>
        }
        extra={
          <span className="mx-ws-tools">
            {headed ? (
              <BusyButton
                size="small"
                icon={<ExportOutlined />}
                loading={switching}
                disabled={starting}
                onClick={() => void switchTo(true)}
              >
                显示窗口
              </BusyButton>
            ) : null}
            <Button
              size="small"
              icon={<ExpandOutlined />}
              type={fit ? 'primary' : 'default'}
              aria-pressed={fit}
              onClick={() => setFit((f) => !f)}
            >
              适应窗口
            </Button>
            <Button size="small" icon={<ReloadOutlined />} onClick={stream.restart}>
              刷新画面
            </Button>
          </span>
        }
      >
        <div className="mx-ws-picture">
          {starting ? (
            <div className="mx-ws-starting">
              <Spin />
              <span>正在拉起该店铺的无头实例…</span>
            </div>
          ) : null}
          {!starting && !stream.live ? (
            <div className="mx-ws-loading">
              {embedFailed ? (
                <span>无头实例没起来，可切到有头或稍后再试</span>
              ) : (
                <>
                  <Spin size="small" />
                  <span>取帧中…</span>
                </>
              )}
            </div>
          ) : null}
          {!starting ? (
            <LiveView accountId={accountId} fit={fit} bindFrames={bindFrames} onError={setError} onRoom={setRoom} />
          ) : null}
        </div>
        <div className="mx-ws-foot">
          <span>同一实例、同一 Profile：切有头不会换号，也不会回首页</span>
          <span>点一下画面，键盘和输入法就送到店铺（画面有外框时）；要用真窗口再切有头</span>
        </div>
      </Card>
    );
  }

  return (
    <>
      <PageHead
        eyebrow="运营"
        title={account?.label ?? '店铺环境'}
        sub={SUB}
        actions={
          <>
            {live ? (
              <Tag className="mx-ws-mode" color={headed ? 'blue' : undefined}>
                {headed ? '有头窗口' : '无头'}
              </Tag>
            ) : null}
            {live ? (
              <BusyButton loading={switching} disabled={starting} onClick={() => void switchTo(!headed)}>
                {headed ? '切回无头' : '切到有头'}
              </BusyButton>
            ) : null}
            {live ? (
              <BusyButton
                danger
                loading={stopper.isPending(accountId)}
                disabled={starting}
                onClick={() => void stopEnvironment()}
              >
                停止环境
              </BusyButton>
            ) : null}
            <Button onClick={backToAccounts}>返回店铺与环境</Button>
          </>
        }
      />
      {error ? (
        <Alert className="mx-ws-alert" type="error" showIcon closable message={error} onClose={() => setError(null)} />
      ) : null}
      {stream.error ? <Alert className="mx-ws-alert" type="warning" showIcon message={stream.error} /> : null}
      {body}
    </>
  );
}
