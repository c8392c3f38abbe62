import { EditOutlined } from '@ant-design/icons';
import { Button, Input } from 'antd';
import { useRef, useState, type ReactNode } from 'react';

export interface InlineEditProps {
  value: string;
  /** What is shown while not editing. */
  children: ReactNode;
  maxLength: number;
  /** Names the field for the edit button and the input ("名称", "备注"). */
  name: string;
  placeholder?: string;
  /** Resolves once stored; a rejection keeps the input open with the typed text. */
  onSave: (text: string) => Promise<unknown>;
}

/** A value edited in place: the pen opens an input; Enter or leaving it saves, Esc cancels. */
export function InlineEdit({ value, children, maxLength, name, placeholder, onSave }: InlineEditProps) {
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // Enter and the blur that follows it land in the same moment: one save, not two.
  const savingRef = useRef(false);

  async function save() {
    if (draft === null || savingRef.current) return;
    if (draft === value) {
      setDraft(null);
      return;
    }
    savingRef.current = true;
    setSaving(true);
    try {
      await onSave(draft);
      setDraft(null);
    } catch {
      // The caller shows why; the text stays to be mended.
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  }

  if (draft === null) {
    return (
      <span className="mx-inline-edit">
        {children}
        <Button
          type="text"
          size="small"
          className="mx-inline-edit-pen"
          icon={<EditOutlined />}
          aria-label={`修改${name}`}
          onClick={() => setDraft(value)}
        />
      </span>
    );
  }
  return (
    <Input
      size="small"
      autoFocus
      aria-label={name}
      value={draft}
      maxLength={maxLength}
      placeholder={placeholder}
      disabled={saving}
      onChange={(e) => setDraft(e.target.value)}
      onPressEnter={() => void save()}
      onBlur={() => void save()}
      onKeyDown={(e) => {
        if (e.key === 'Escape') setDraft(null);
      }}
    />
  );
}
