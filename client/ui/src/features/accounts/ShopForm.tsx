import { Input, Tag, Typography } from 'antd';
import { useState, type KeyboardEvent } from 'react';
import type { IdentityProbe } from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { maskHint } from '../../text/mask';
import type { ShopFields } from './rules';

export interface ShopFormProps {
  /** Distinguishes the inputs of the two dialogs that share this form. */
  idPrefix: string;
  fields: ShopFields;
  onChange: (fields: ShopFields) => void;
  probe: IdentityProbe | null;
  probing: boolean;
  onProbe: () => void;
  /** The wizard suggests an example shop name; the confirm dialog does not. */
  shopNamePlaceholder?: string;
}

/** The shop confirmation form: probe row, page candidates and the three fields. */
export function ShopForm({ idPrefix, fields, onChange, probe, probing, onProbe, shopNamePlaceholder }: ShopFormProps) {
  const set = (patch: Partial<ShopFields>) => onChange({ ...fields, ...patch });
  const candidates = probe?.candidates ?? [];
  const id = (name: string) => `${idPrefix}-${name}`;
  // The login hint is shown whole only while the user is editing it.
  const [editingHint, setEditingHint] = useState(false);
  const pick = (name: string) => set({ shopName: name });
  const pickByKey = (name: string) => (e: KeyboardEvent) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    pick(name);
  };

  return (
    <div className="mx-shop-form">
      <div className="mx-probe-row">
        <BusyButton size="small" loading={probing} onClick={onProbe}>
          重新探测
        </BusyButton>
        {probe?.url ? <span className="mono">{probe.url}</span> : null}
      </div>
      <Typography.Paragraph type="secondary" className="mx-form-lead">
        探测结果只做预填，请按后台实际信息确认。店名是账号展示名，平台店铺 ID 能拿到就填，拿不到先留空。
      </Typography.Paragraph>
      {candidates.length > 0 ? (
        <div className="mx-candidates">
          <div className="mx-field-label">页面候选</div>
          <div className="mx-candidate-tags">
            {candidates.map((name) => (
              <Tag
                key={name}
                color={name === fields.shopName ? 'blue' : undefined}
                className="mx-candidate"
                role="button"
                tabIndex={0}
                onClick={() => pick(name)}
                onKeyDown={pickByKey(name)}
              >
                {name}
              </Tag>
            ))}
          </div>
        </div>
      ) : null}
      <label className="mx-field-label" htmlFor={id('shop-name')}>
        店铺名（必填）
      </label>
      <Input
        id={id('shop-name')}
        maxLength={60}
        placeholder={shopNamePlaceholder}
        value={fields.shopName}
        onChange={(e) => set({ shopName: e.target.value })}
      />
      <label className="mx-field-label is-spaced" htmlFor={id('platform-shop-id')}>
        平台店铺 ID（选填）
      </label>
      <Input
        id={id('platform-shop-id')}
        maxLength={40}
        placeholder="后台可能显示在店铺信息页，暂不知道可留空"
        value={fields.platformShopId}
        onChange={(e) => set({ platformShopId: e.target.value })}
      />
      <label className="mx-field-label is-spaced" htmlFor={id('login-phone')}>
        登录手机号（选填，只用于区分账号，界面显示会脱敏）
      </label>
      <Input
        id={id('login-phone')}
        maxLength={30}
        placeholder="例如：187****52"
        value={editingHint ? fields.loginPhone : maskHint(fields.loginPhone)}
        onFocus={() => setEditingHint(true)}
        onBlur={() => setEditingHint(false)}
        onChange={(e) => set({ loginPhone: e.target.value })}
      />
    </div>
  );
}
