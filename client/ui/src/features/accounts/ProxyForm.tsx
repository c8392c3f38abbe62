import { Checkbox, Form, Input, InputNumber, Select } from 'antd';
import type { ReactNode } from 'react';
import type { AccountProxy } from '../../api';
import { SCHEME_OPTIONS, takesCredentials, type ProxyFields } from './proxyRules';

export interface ProxyFormProps {
  fields: ProxyFields;
  onChange: (patch: Partial<ProxyFields>) => void;
  /** The proxy stored for the account, whose password the form may keep; null for a new one. */
  stored: AccountProxy | null;
  /** Prefix of the inputs' ids, so two forms on one page keep their labels apart. */
  idPrefix?: string;
}

function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <Form.Item label={label} htmlFor={id}>
      {children}
    </Form.Item>
  );
}

/** The fields of one exit proxy: scheme, host, port and, where the scheme takes them, credentials. */
export function ProxyForm({ fields, onChange, stored, idPrefix = 'proxy' }: ProxyFormProps) {
  const id = (name: string) => `${idPrefix}-${name}`;
  const keepsPassword = stored?.has_password ?? false;
  return (
    <Form layout="vertical" size="small">
      <Field id={id('scheme')} label="协议">
        <Select
          id={id('scheme')}
          options={SCHEME_OPTIONS}
          value={fields.scheme}
          onChange={(scheme) => onChange({ scheme })}
        />
      </Field>
      <Field id={id('host')} label="地址">
        <Input
          id={id('host')}
          placeholder="IP 或域名"
          value={fields.host}
          onChange={(e) => onChange({ host: e.target.value })}
        />
      </Field>
      <Field id={id('port')} label="端口">
        <InputNumber
          id={id('port')}
          min={1}
          max={65535}
          precision={0}
          value={fields.port}
          onChange={(port) => onChange({ port })}
        />
      </Field>
      {takesCredentials(fields.scheme) ? (
        <>
          <Field id={id('username')} label="用户名">
            <Input
              id={id('username')}
              autoComplete="off"
              value={fields.username}
              onChange={(e) => onChange({ username: e.target.value })}
            />
          </Field>
          <Field id={id('password')} label="密码">
            <Input.Password
              id={id('password')}
              autoComplete="new-password"
              placeholder={keepsPassword ? '已保存，留空则不变' : ''}
              disabled={fields.clearPassword}
              value={fields.password}
              onChange={(e) => onChange({ password: e.target.value })}
            />
          </Field>
          {keepsPassword ? (
            <Checkbox checked={fields.clearPassword} onChange={(e) => onChange({ clearPassword: e.target.checked })}>
              清除已保存的密码
            </Checkbox>
          ) : null}
        </>
      ) : (
        <div className="mx-row-hint">SOCKS5 代理不支持用户名和密码</div>
      )}
    </Form>
  );
}
