import { Button, Progress, Tag } from 'antd';
import type { Id } from '../../api';
import { queueProgress, type QueueItem, type QueueItemState } from './startQueue';

export interface BatchView {
  items: QueueItem[];
  /** Accounts left out, each with the reason (its sign-in state). */
  skipped: { accountId: Id; label: string; reason: string }[];
  running: boolean;
}

const ITEM_TAGS: Record<QueueItemState, { text: string; color?: string }> = {
  waiting: { text: '排队中' },
  starting: { text: '启动中', color: 'processing' },
  started: { text: '已启动', color: 'success' },
  failed: { text: '失败', color: 'error' },
  cancelled: { text: '已取消' },
};

/** The batch start as a queue: its progress, each account's place in it, and who was skipped. */
export function BatchPanel({
  batch,
  onCancel,
  onClose,
}: {
  batch: BatchView;
  onCancel: () => void;
  onClose: () => void;
}) {
  const progress = queueProgress(batch.items);
  return (
    <div className="mx-batch" role="region" aria-label="批量启动">
      <div className="mx-batch-head">
        <b>批量启动</b>
        <span>{`${progress.ended} / ${progress.total}`}</span>
        <Progress percent={progress.percent} size="small" showInfo={false} className="mx-batch-bar" />
        {batch.running ? (
          <Button size="small" disabled={progress.waiting === 0} onClick={onCancel}>
            取消未开始的
          </Button>
        ) : (
          <Button size="small" type="text" onClick={onClose}>
            收起
          </Button>
        )}
      </div>
      <div className="mx-batch-items">
        {batch.items.map((item) => (
          <span key={item.accountId} className="mx-batch-item" title={item.error}>
            {item.label}
            <Tag color={ITEM_TAGS[item.state].color}>{ITEM_TAGS[item.state].text}</Tag>
          </span>
        ))}
      </div>
      {batch.skipped.length > 0 ? (
        <div className="mx-batch-skipped">
          {`未登录，已跳过：${batch.skipped.map((s) => `${s.label}（${s.reason}）`).join('、')}`}
        </div>
      ) : null}
    </div>
  );
}
