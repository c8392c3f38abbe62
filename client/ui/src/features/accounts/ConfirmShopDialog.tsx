import { Alert, Button, Modal } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, finishLogin, probeIdentity, type Account, type IdentityProbe } from '../../api';
import { ShopForm } from './ShopForm';
import { EMPTY_SHOP_FIELDS, canSaveShop, finishLoginInput, withFirstCandidate, type ShopFields } from './rules';
import { BusyButton } from '../../components/BusyButton';
import { DIALOG_CLOSABLE } from '../../components/dialog';

export interface ConfirmShopDialogProps {
  /** The signed-in account without a shop; null keeps the dialog closed. */
  account: Account | null;
  onClose: () => void;
  onSaved: () => void;
}

/** Confirms the shop of an account that is signed in but has none recorded yet. */
export function ConfirmShopDialog({ account, onClose, onSaved }: ConfirmShopDialogProps) {
  const [probe, setProbe] = useState<IdentityProbe | null>(null);
  const [fields, setFields] = useState<ShopFields>(EMPTY_SHOP_FIELDS);
  const [error, setError] = useState<string | null>(null);
  const [probing, setProbing] = useState(false);
  const [busy, setBusy] = useState(false);
  // The account the dialog currently shows: answers for an earlier one are dropped.
  const shown = useRef<number | null>(null);

  const accountId = account?.id ?? null;
  // Kept while the dialog fades out after closing.
  const lastLabel = useRef('');
  if (account) lastLabel.current = account.label;

  const runProbe = useCallback(async (id: number) => {
    setProbing(true);
    try {
      const result = await probeIdentity(id);
      if (shown.current !== id) return;
      setProbe(result);
      setFields((current) => withFirstCandidate(current, result));
      setError(null);
    } catch (err) {
      if (shown.current === id) setError(errorText(err));
    } finally {
      if (shown.current === id) setProbing(false);
    }
  }, []);

  const loginHint = account?.login_hint ?? '';
  useEffect(() => {
    shown.current = accountId;
    setProbe(null);
    setFields({ ...EMPTY_SHOP_FIELDS, loginPhone: loginHint });
    setError(null);
    setBusy(false);
    setProbing(false);
    if (accountId !== null) void runProbe(accountId);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the login hint is read when the dialog opens for an account, not on every reload
  }, [accountId, runProbe]);

  async function save() {
    if (accountId === null || !canSaveShop(fields)) return;
    setBusy(true);
    setError(null);
    try {
      await finishLogin(finishLoginInput(accountId, fields));
      if (shown.current !== accountId) return;
      onSaved();
    } catch (err) {
      if (shown.current === accountId) setError(errorText(err));
    } finally {
      if (shown.current === accountId) setBusy(false);
    }
  }

  return (
    <Modal
      title={`确认店铺 · ${lastLabel.current}`}
      width={620}
      open={account !== null}
      onCancel={onClose}
      maskClosable={false}
      closable={DIALOG_CLOSABLE}
      footer={
        <div className="mx-dialog-footer">
          <Button onClick={onClose}>稍后再说</Button>
          <BusyButton type="primary" disabled={!canSaveShop(fields)} loading={busy} onClick={() => void save()}>
            保存店铺信息
          </BusyButton>
        </div>
      }
    >
      {error ? <Alert className="mx-dialog-alert" type="error" showIcon message={error} /> : null}
      <ShopForm
        idPrefix="confirm"
        fields={fields}
        onChange={setFields}
        probe={probe}
        probing={probing}
        onProbe={() => {
          if (accountId !== null) void runProbe(accountId);
        }}
      />
    </Modal>
  );
}
