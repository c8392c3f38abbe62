import { Button, ColorPicker, Input, Modal, Popconfirm } from 'antd';
import { useState } from 'react';
import { createGroup, deleteGroup, errorText, updateGroup, type AccountGroup } from '../../api';
import { InlineEdit } from './InlineEdit';

/** The colours a new group is offered, in turn. */
export const GROUP_COLORS = ['#1677ff', '#52c41a', '#fa8c16', '#eb2f96', '#722ed1', '#13c2c2', '#f5222d', '#8c8c8c'];

export interface GroupsDialogProps {
  open: boolean;
  groups: AccountGroup[];
  onClose: () => void;
  /** After any change: the lists are read again. */
  onChanged: () => Promise<void>;
}

/** Named, coloured groups: made, renamed, recoloured, deleted (their accounts become ungrouped). */
export function GroupsDialog({ open, groups, onClose, onChanged }: GroupsDialogProps) {
  const [name, setName] = useState('');
  const [color, setColor] = useState(GROUP_COLORS[0]!);
  const [error, setError] = useState<string | null>(null);

  async function run(action: () => Promise<unknown>) {
    try {
      await action();
      setError(null);
      await onChanged();
    } catch (err) {
      setError(errorText(err));
      throw err;
    }
  }

  async function create() {
    try {
      await run(() => createGroup(name.trim(), color));
    } catch {
      return; // the refusal is shown; the name stays to be mended
    }
    setName('');
    setColor(GROUP_COLORS[(groups.length + 1) % GROUP_COLORS.length]!);
  }

  return (
    <Modal open={open} title="管理分组" footer={null} onCancel={onClose} destroyOnHidden>
      <ul className="mx-group-list">
        {groups.map((g) => (
          <li key={g.id}>
            <ColorPicker
              size="small"
              value={g.color}
              presets={[{ label: '常用', colors: GROUP_COLORS }]}
              onChangeComplete={(c) =>
                void run(() => updateGroup(g.id, { color: c.toHexString() })).catch(() => undefined)
              }
            />
            <InlineEdit
              value={g.name}
              name="分组名称"
              maxLength={30}
              onSave={(text) => run(() => updateGroup(g.id, { name: text }))}
            >
              <span className="mx-group-name">{g.name}</span>
            </InlineEdit>
            <Popconfirm
              title={`删除分组「${g.name}」？`}
              description="分组里的账号会变为未分组，不会被删除。"
              okText="删除"
              cancelText="取消"
              onConfirm={() => run(() => deleteGroup(g.id)).catch(() => undefined)}
            >
              <Button size="small" type="text" danger>
                删除
              </Button>
            </Popconfirm>
          </li>
        ))}
      </ul>
      <div className="mx-group-new">
        <ColorPicker
          size="small"
          value={color}
          presets={[{ label: '常用', colors: GROUP_COLORS }]}
          onChangeComplete={(c) => setColor(c.toHexString())}
        />
        <Input
          size="small"
          aria-label="新分组名称"
          placeholder="新分组名称"
          maxLength={30}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onPressEnter={() => void create()}
        />
        <Button size="small" type="primary" disabled={name.trim() === ''} onClick={() => void create()}>
          新建分组
        </Button>
      </div>
      {error ? <div className="mx-group-error">{error}</div> : null}
    </Modal>
  );
}
