import { LoadingOutlined } from '@ant-design/icons';
import { useQuery } from '@tanstack/react-query';
import { Alert, Button, Descriptions, Modal, Radio, Steps, Tag, Typography } from 'antd';
import { useCallback, useRef, useState } from 'react';
import {
  checkProxy,
  createAccount,
  errorText,
  finishLogin,
  loginStatus,
  openLoginWindow,
  probeIdentity,
  setAccountProxy,
  type Account,
  type EgressReport,
  type Id,
  type IdentityProbe,
  type LaunchedWindow,
  type LoginStatus,
  type Platform,
} from '../../api';
import { usePolling } from '../../hooks/usePolling';
import { platformsQuery } from '../../queries/lists';
import { ProxyForm } from './ProxyForm';
import { ShopForm } from './ShopForm';
import { canSaveProxy, egressText, isBlankProxy, proxyFields, proxyInput, type ProxyFields } from './proxyRules';
import {
  EMPTY_SHOP_FIELDS,
  LOGIN_POLL_MS,
  canSaveShop,
  finishLoginInput,
  kindTag,
  platformLoginAddress,
  preselectPlatform,
  withFirstCandidate,
  type ShopFields,
} from './rules';
import { BusyButton } from '../../components/BusyButton';
import { DIALOG_CLOSABLE } from '../../components/dialog';

// Choose the platform, give it an exit (a step that may be skipped), sign in, confirm the shop.
type Step = 0 | 1 | 2 | 3;

const NO_PLATFORMS: Platform[] = [];

export interface NewAccountWizardProps {
  open: boolean;
  onClose: () => void;
  /** Called with the account once its shop is saved. */
  onFinished: (account: Account) => void;
}

/**
 * The new-account wizard: choose a platform, optionally give the account its exit proxy, sign in
 * in the real window (through that exit), confirm the shop.
 */
export function NewAccountWizard({ open, onClose, onFinished }: NewAccountWizardProps) {
  // The same cached list the accounts view shows: opening the wizard asks again only when it is
  // no longer current.
  const platformList = useQuery({ ...platformsQuery, enabled: open });
  const platforms = platformList.data ?? NO_PLATFORMS;
  // The platform chosen, or the one preselected while nothing listed is chosen.
  const [chosenId, setPlatformId] = useState<Id | null>(null);
  const platformId = preselectPlatform(platforms, chosenId);
  const [step, setStep] = useState<Step>(0);
  const [account, setAccount] = useState<Account | null>(null);
  const [launched, setLaunched] = useState<LaunchedWindow | null>(null);
  const [loginState, setLoginState] = useState<LoginStatus | null>(null);
  const [probe, setProbe] = useState<IdentityProbe | null>(null);
  const [fields, setFields] = useState<ShopFields>(EMPTY_SHOP_FIELDS);
  const [proxy, setProxy] = useState<ProxyFields>(proxyFields(null));
  const [report, setReport] = useState<EgressReport | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [probing, setProbing] = useState(false);
  // Bumped by every reset: answers to calls made before it are dropped.
  const generation = useRef(0);
  // Set from the click on, before the busy state is drawn: a double click creates one
  // account and opens one window.
  const opening = useRef(false);

  const shownError = error ?? (open && platformList.error ? errorText(platformList.error) : null);

  const accountId = account?.id ?? null;
  const pollLogin = useCallback(
    async (signal: AbortSignal) => {
      if (accountId === null) return;
      try {
        const state = await loginStatus(accountId);
        if (!signal.aborted) setLoginState(state);
      } catch {
        // The next poll asks again; a window still starting up does not answer yet.
      }
    },
    [accountId],
  );
  usePolling(pollLogin, { enabled: open && step === 2 && accountId !== null, periodMs: LOGIN_POLL_MS });

  function reset() {
    generation.current += 1;
    setStep(0);
    setAccount(null);
    setLaunched(null);
    setLoginState(null);
    setProbe(null);
    setFields(EMPTY_SHOP_FIELDS);
    setProxy(proxyFields(null));
    setReport(null);
    setChecking(false);
    setError(null);
    setBusy(false);
    setProbing(false);
  }

  function close() {
    reset();
    onClose();
  }

  async function createAndOpen() {
    if (platformId === null || opening.current) return;
    opening.current = true;
    const gen = generation.current;
    setBusy(true);
    setError(null);
    try {
      // The wizard's own account is reused, so a retry after a failed open never leaves a
      // second account behind; a different platform chosen meanwhile needs its own.
      let target = account;
      if (!target || target.platform_id !== platformId) {
        target = await createAccount(platformId);
        if (gen !== generation.current) return;
        setAccount(target);
      }
      // The exit is stored before the first start, so even the sign-in leaves through it.
      if (!isBlankProxy(proxy)) {
        target = await setAccountProxy(target.id, proxyInput(proxy));
      } else if (target.proxy) {
        target = await setAccountProxy(target.id, null);
      }
      if (gen !== generation.current) return;
      setAccount(target);
      const opened = await openLoginWindow(target.id);
      if (gen !== generation.current) return;
      setLaunched(opened);
      setStep(2);
    } catch (err) {
      if (gen === generation.current) setError(errorText(err));
    } finally {
      opening.current = false;
      if (gen === generation.current) setBusy(false);
    }
  }

  async function checkExit() {
    const gen = generation.current;
    setChecking(true);
    setError(null);
    try {
      const answer = await checkProxy({ proxy: proxyInput(proxy) });
      if (gen === generation.current) setReport(answer);
    } catch (err) {
      if (gen === generation.current) setError(errorText(err));
    } finally {
      if (gen === generation.current) setChecking(false);
    }
  }

  const changeProxy = (patch: Partial<ProxyFields>) => {
    setProxy((f) => ({ ...f, ...patch }));
    setReport(null);
  };

  async function runProbe() {
    if (!account) return;
    const gen = generation.current;
    setProbing(true);
    try {
      const result = await probeIdentity(account.id);
      if (gen !== generation.current) return;
      setProbe(result);
      setFields((current) => withFirstCandidate(current, result));
      setError(null);
    } catch (err) {
      if (gen === generation.current) setError(errorText(err));
    } finally {
      if (gen === generation.current) setProbing(false);
    }
  }

  function loginDone() {
    setStep(3);
    void runProbe();
  }

  async function save() {
    if (!account || !canSaveShop(fields)) return;
    const gen = generation.current;
    setBusy(true);
    setError(null);
    try {
      await finishLogin(finishLoginInput(account.id, fields));
      if (gen !== generation.current) return;
      const finished = account;
      close();
      onFinished(finished);
    } catch (err) {
      if (gen === generation.current) setError(errorText(err));
    } finally {
      if (gen === generation.current) setBusy(false);
    }
  }

  // A proxy half typed would be lost or wrong: starting waits until it is whole or cleared.
  const proxyReady = isBlankProxy(proxy) || canSaveProxy(proxy);
  const createButton = (
    <BusyButton
      type="primary"
      disabled={platformId === null || !proxyReady}
      loading={busy}
      onClick={() => void createAndOpen()}
    >
      创建环境并启动登录
    </BusyButton>
  );
  const footer =
    step === 0 ? (
      <>
        <Button disabled={platformId === null || busy} onClick={() => setStep(1)}>
          设置出口代理
        </Button>
        {createButton}
      </>
    ) : step === 1 ? (
      <>
        <Button disabled={busy} onClick={() => setStep(0)}>
          上一步
        </Button>
        <BusyButton loading={checking} disabled={busy || !canSaveProxy(proxy)} onClick={() => void checkExit()}>
          检测出口
        </BusyButton>
        {createButton}
      </>
    ) : step === 2 ? (
      <>
        <BusyButton loading={busy} onClick={() => void createAndOpen()}>
          重新打开登录窗口
        </BusyButton>
        <Button type="primary" onClick={loginDone}>
          我已完成登录
        </Button>
      </>
    ) : (
      <>
        <Button onClick={() => setStep(2)}>上一步</Button>
        <BusyButton type="primary" disabled={!canSaveShop(fields)} loading={busy} onClick={() => void save()}>
          完成并保存
        </BusyButton>
      </>
    );

  return (
    <Modal
      title="新建账号"
      width={720}
      open={open}
      onCancel={close}
      maskClosable={false}
      closable={DIALOG_CLOSABLE}
      footer={<div className="mx-dialog-footer">{footer}</div>}
    >
      {shownError ? <Alert className="mx-dialog-alert" type="error" showIcon message={shownError} /> : null}
      <Steps
        className="mx-wizard-steps"
        size="small"
        current={step}
        items={[{ title: '选择平台' }, { title: '出口代理' }, { title: '浏览器登录' }, { title: '确认店铺' }]}
      />
      {step === 0 ? (
        <ChoosePlatform platforms={platforms} value={platformId} onChange={setPlatformId} />
      ) : step === 1 ? (
        <>
          <Typography.Paragraph type="secondary" className="mx-form-lead">
            可选。填了代理，这个账号的登录窗口和以后每次启动都从它出去；留空则用本机出口，之后也可以在账号列表里设置。
          </Typography.Paragraph>
          {report ? <Alert className="mx-dialog-alert" type="success" showIcon message={egressText(report)} /> : null}
          <ProxyForm idPrefix="wizard-proxy" fields={proxy} onChange={changeProxy} stored={account?.proxy ?? null} />
        </>
      ) : step === 2 ? (
        <BrowserLogin account={account} launched={launched} state={loginState} />
      ) : (
        <ShopForm
          idPrefix="wizard"
          fields={fields}
          onChange={setFields}
          probe={probe}
          probing={probing}
          onProbe={() => void runProbe()}
          shopNamePlaceholder="例如：某某旗舰店"
        />
      )}
    </Modal>
  );
}

function ChoosePlatform({
  platforms,
  value,
  onChange,
}: {
  platforms: Platform[];
  value: Id | null;
  onChange: (id: Id) => void;
}) {
  return (
    <>
      <Typography.Paragraph type="secondary" className="mx-form-lead">
        选择平台后，客户端会为这个账号分配一套独立环境（独立目录、独立出口），
        并拉起一个真实浏览器窗口停在该平台登录页。扫码或短信验证码都在那个窗口里完成。
      </Typography.Paragraph>
      <Radio.Group className="mx-platform-list" value={value} onChange={(e) => onChange(e.target.value as Id)}>
        {platforms.map((p) => {
          const kind = kindTag(p.kind);
          return (
            <Radio key={p.id} value={p.id} className="mx-platform-option">
              <b className="mx-platform-name">{p.name}</b>
              <Tag color={kind.color}>{kind.text}</Tag>
              <span className="mono">{platformLoginAddress(p)}</span>
            </Radio>
          );
        })}
      </Radio.Group>
    </>
  );
}

function BrowserLogin({
  account,
  launched,
  state,
}: {
  account: Account | null;
  launched: LaunchedWindow | null;
  state: LoginStatus | null;
}) {
  const pages = state?.pages ?? [];
  return (
    <>
      <Alert
        className="mx-login-alert"
        showIcon
        type={state?.logged_in ? 'success' : 'info'}
        message={
          state?.logged_in
            ? '已进入后台页面，可以继续下一步'
            : '请在刚打开的浏览器窗口里完成登录（扫码 / 手机验证码均可）'
        }
        description={state?.note}
      />
      <Descriptions
        bordered
        column={1}
        size="small"
        styles={{ label: { width: 110 } }}
        items={[
          { key: 'profile', label: '环境目录', children: <span className="mono">{account?.profile_path ?? '—'}</span> },
          {
            key: 'port',
            label: '调试端口',
            children: <span className="mono">{launched ? String(launched.port) : '—'}</span>,
          },
          {
            key: 'pages',
            label: '当前页面',
            children:
              pages.length > 0 ? (
                <div className="mx-login-pages">
                  {pages.map((page, i) => (
                    <div key={i} className="mx-login-page">
                      <Tag>{page.title || '未命名'}</Tag>
                      <span className="mono">{page.url}</span>
                    </div>
                  ))}
                </div>
              ) : (
                <span className="mx-login-waiting">
                  <LoadingOutlined spin /> 等待浏览器启动…
                </span>
              ),
          },
        ]}
      />
      <Typography.Paragraph type="secondary" className="mx-login-note">
        登录态会留在环境目录里，下次启动同一环境不需要重新登录。窗口别手动关，
        关了会断开调试端口，需要点「重新打开登录窗口」。
      </Typography.Paragraph>
    </>
  );
}
