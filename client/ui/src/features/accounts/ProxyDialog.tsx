import { Alert, Button, Modal } from 'antd';
import { useEffect, useRef, useState } from 'react';
import { checkProxy, errorText, setAccountProxy, type Account, type EgressReport } from '../../api';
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
  const save = () =>
    run('save', async (id) => {
      await setAccountProxy(id, proxyInput(fields));
      if (shown.current === id) onSaved();
    });
  const remove = () =>
    run('remove', async (id) => {
      await setAccountProxy(id, null);
      if (shown.current === id) onSaved();
    });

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
      <ProxyForm fields={fields} onChange={change} stored={stored} />
    </Modal>
  );
}
