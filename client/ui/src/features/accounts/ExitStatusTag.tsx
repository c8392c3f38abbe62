import { Tag, Tooltip } from 'antd';
import type { AccountProxy } from '../../api';
import { exitView } from './exits';

/** A proxied account's exit: its state, and the address it was last seen leaving from. */
export function ExitStatusTag({ proxy }: { proxy: AccountProxy | null }) {
  const view = exitView(proxy);
  if (!view) return null;
  return (
    <Tooltip title={proxy?.exit ? `检测于 ${proxy.exit.checked_at}` : '还没有检测过'}>
      <span className="mx-exit-status">
        <Tag color={view.tag.color}>{view.tag.text}</Tag>
        <span className="mono">{view.address}</span>
      </span>
    </Tooltip>
  );
}
