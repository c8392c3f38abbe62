import { Alert, Button, Input, List, Modal, Tag, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { errorText, setAccountProxy, type Account } from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { DIALOG_CLOSABLE } from '../../components/dialog';
import { applyProxyLines, parseProxyLines, type BatchResult } from './proxyBatch';

export interface BatchProxyDialogProps {
  open: boolean;
  /** The selected accounts, in list order: the first line goes to the first. */
  accounts: Account[];
  onClose: () => void;
  /** Some proxy may have changed: the list is read again. */
  onApplied: () => void;
}

/** Many exits at once: one address per line, applied to the selected accounts in order. */
export function BatchProxyDialog({ open, accounts, onClose, onApplied }: BatchProxyDialogProps) {
  const [text, setText] = useState('');
  const [results, setResults] = useState<BatchResult[] | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    setText('');
    setResults(null);
    setBusy(false);
  }, [open]);

  const lines = parseProxyLines(text);
  async function apply() {
    setBusy(true);
    try {
      setResults(await applyProxyLines(lines, accounts, (id, proxy) => setAccountProxy(id, proxy), errorText));
      onApplied();
    } finally {
      setBusy(false);
    }
  }

  const failed = results?.filter((r) => !r.ok).length ?? 0;
  return (
    <Modal
      title="批量设置代理"
      width={620}
      open={open}
      onCancel={onClose}
      maskClosable={false}
      closable={DIALOG_CLOSABLE}
      footer={
        <div className="mx-dialog-footer">
          <Button onClick={onClose}>{results ? '关闭' : '取消'}</Button>
          <BusyButton type="primary" loading={busy} disabled={lines.length === 0} onClick={() => void apply()}>
            应用到选中的账号
          </BusyButton>
        </div>
      }
    >
      <Typography.Paragraph type="secondary" className="mx-form-lead">
        {`每行一个代理，格式 协议://[用户名:密码@]地址:端口，协议为 http、https 或 socks5。按顺序对应选中的 ${accounts.length} 个账号：第一行给第一个，依此类推。有错的行不会保存，那个账号的代理保持不变。`}
      </Typography.Paragraph>
      <Input.TextArea
        aria-label="代理列表"
        className="mono"
        autoSize={{ minRows: 4, maxRows: 12 }}
        placeholder={'http://user:pass@203.0.113.7:3128\nsocks5://198.51.100.20:1080'}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setResults(null);
        }}
      />
      {results ? (
        <>
          <Alert
            className="mx-dialog-alert mx-batch-summary"
            type={failed > 0 ? 'warning' : 'success'}
            showIcon
            message={
              failed > 0 ? `${results.length - failed} 行已设置，${failed} 行有错` : `${results.length} 行都已设置`
            }
          />
          <List
            size="small"
            dataSource={results}
            renderItem={(r) => (
              <List.Item>
                <span>
                  <Tag color={r.ok ? 'success' : 'error'}>{`第 ${r.line} 行`}</Tag>
                  <b>{r.label}</b>
                </span>
                <span className={r.ok ? 'mono' : undefined}>{r.text}</span>
              </List.Item>
            )}
          />
        </>
      ) : null}
    </Modal>
  );
}
