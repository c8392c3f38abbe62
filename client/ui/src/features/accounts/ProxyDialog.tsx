import { Alert, App, Button, Modal } from 'antd';
import { useEffect, useRef, useState } from 'react';
import {
  type ErrorCode,
  checkProxy,
  errorCode,
  errorText,
  setAccountProxy,
  type Account,
  type EgressReport,
  type ProxyInput,
} from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { DIALOG_CLOSABLE } from '../../components/dialog';
import { ProxyForm } from './ProxyForm';
import { canSaveProxy, checksStoredProxy, egressText, proxyFields, proxyInput, type ProxyFields } from './proxyRules';

export interface ProxyDialogProps {
  /** The account whose exit is edited; null keeps the dialog closed. */
  account: Account | null;
  onClose: () => void;
  onSaved: () => void;
}

type Busy = 'save' | 'remove' | 'check' | null;

/** The keychain refused the password, which is kept the weaker way: the person is told. */
export const SEALED_NOTICE =
  '代理密码未能存入钥匙串，现以较弱的方式加密保存在本机数据库中，本机的其他用户可能读出它。钥匙串可用后重新填写密码，即可改存钥匙串。';

/** The account's visible window is open: the change restarts it, so the person is asked first. */
const WINDOW_OPEN: ErrorCode = 'proxy.window_open';

/** Shows and edits an account's exit proxy, and checks where it leaves. */
export function ProxyDialog({ account, onClose, onSaved }: ProxyDialogProps) {
  const [fields, setFields] = useState<ProxyFields>(proxyFields(null));
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<EgressReport | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  // Answers for an account the dialog no longer shows are dropped.
  const shown = useRef<number | null>(null);
  const accountId = account?.id ?? null;
  const stored = account?.proxy ?? null;
  const lastLabel = useRef('');
  if (account) lastLabel.current = account.label;
  const { modal, message } = App.useApp();

  useEffect(() => {
    shown.current = accountId;
    setFields(proxyFields(stored));
    setError(null);
    setReport(null);
    setBusy(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the stored proxy is read when the dialog opens for an account
  }, [accountId]);

  const change = (patch: Partial<ProxyFields>) => {
    setFields((f) => ({ ...f, ...patch }));
    setReport(null);
  };

  async function run(kind: Exclude<Busy, null>, body: (id: number) => Promise<void>) {
    if (accountId === null) return;
    setBusy(kind);
    setError(null);
    try {
      await body(accountId);
    } catch (err) {
      if (shown.current === accountId) setError(errorText(err));
    } finally {
      if (shown.current === accountId) setBusy(null);
    }
  }

  const check = () =>
    run('check', async (id) => {
      const answer = await checkProxy(
        checksStoredProxy(fields, stored) ? { accountId: id } : { proxy: proxyInput(fields) },
      );
      if (shown.current === id) setReport(answer);
    });
  // Whether the person lets the open window restart; nothing is stored until they do.
  const restartAgreed = () =>
    new Promise<boolean>((resolve) => {
      modal.confirm({
        title: '重启店铺窗口？',
        content: '店铺窗口正在使用，更改出口代理需要重启该窗口。窗口会在同一页面上重新打开。',
        okText: '重启窗口',
        cancelText: '暂不更改',
        onOk: () => resolve(true),
        onCancel: () => resolve(false),
      });
    });
  const apply = async (id: number, proxy: ProxyInput | null) => {
    let saved: Account;
    try {
      saved = await setAccountProxy(id, proxy);
    } catch (err) {
      if (errorCode(err) !== WINDOW_OPEN || shown.current !== id) throw err;
      if (!(await restartAgreed())) return;
      saved = await setAccountProxy(id, proxy, { restartWindow: true });
    }
    if (proxy?.password && saved.proxy?.password_place === 'sealed') void message.warning(SEALED_NOTICE, 10);
    if (shown.current === id) onSaved();
  };
  const save = () => run('save', (id) => apply(id, proxyInput(fields)));
  const remove = () => run('remove', (id) => apply(id, null));

  return (
    <Modal
      title={`出口代理 · ${lastLabel.current}`}
      width={520}
      open={account !== null}
      onCancel={onClose}
      maskClosable={false}
      closable={DIALOG_CLOSABLE}
      footer={
        <div className="mx-dialog-footer">
          {stored ? (
            <BusyButton danger loading={busy === 'remove'} disabled={busy !== null} onClick={() => void remove()}>
              移除代理
            </BusyButton>
          ) : null}
          <BusyButton
            loading={busy === 'check'}
            disabled={busy !== null || !canSaveProxy(fields)}
            onClick={() => void check()}
          >
            检测出口
          </BusyButton>
          <Button onClick={onClose}>取消</Button>
          <BusyButton
            type="primary"
            loading={busy === 'save'}
            disabled={busy !== null || !canSaveProxy(fields)}
            onClick={() => void save()}
          >
            保存
          </BusyButton>
        </div>
      }
    >
      {error ? <Alert className="mx-dialog-alert" type="error" showIcon message={error} /> : null}
      {report ? <Alert className="mx-dialog-alert" type="success" showIcon message={egressText(report)} /> : null}
      {stored?.password_place === 'sealed' ? (
        <Alert className="mx-dialog-alert" type="warning" showIcon message={SEALED_NOTICE} />
      ) : null}
      <ProxyForm fields={fields} onChange={change} stored={stored} />
    </Modal>
  );
}
