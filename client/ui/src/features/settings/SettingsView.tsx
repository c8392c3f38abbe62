import { DownloadOutlined, LogoutOutlined } from '@ant-design/icons';
import {
  Alert,
  App,
  Button,
  Card,
  Col,
  Descriptions,
  Input,
  InputNumber,
  Popconfirm,
  Row,
  Segmented,
  Spin,
  Tag,
} from 'antd';
import { useEffect, useState } from 'react';
import {
  appInfo,
  authLogout,
  errorText,
  getSettings,
  setSetting,
  type AppInfo,
  type SettingEntry,
  type TextSettingEntry,
} from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { CardExtra } from '../../components/CardExtra';
import { PageHead } from '../../components/PageHead';
import { useSessionStore } from '../../store/session';
import { useUiStore } from '../../store/ui';
import { PALETTES, THEME_KEYS, type ThemeKey } from '../../theme/palettes';
import { KEYCHAIN_TEXT, formatBytes, schemaText, sessionRows } from './format';
import { settingText } from './settingText';

const THEME_OPTIONS = THEME_KEYS.map((key) => ({ label: PALETTES[key].label, value: key }));

const mono = (text: string) => <span className="mono">{text}</span>;

/** A card's body while what it shows is being read, or the error that reading ended with. */
function NotYet({ error }: { error: string | null }) {
  if (error !== null) return <Alert type="error" showIcon message={error} />;
  return (
    <div className="mx-settings-loading">
      <Spin size="small" />
      <span>读取中…</span>
    </div>
  );
}

function SessionCard() {
  const { message } = App.useApp();
  const session = useSessionStore((s) => s.session);
  const setSession = useSessionStore((s) => s.setSession);
  const [busy, setBusy] = useState(false);
  const rows = sessionRows(session);

  async function signOut() {
    setBusy(true);
    try {
      await authLogout();
      setSession(null);
      message.success('已退出登录');
    } catch (err) {
      message.error(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Card size="small" title="账号与登录" extra={<CardExtra>平台 identity · 邮箱验证码</CardExtra>}>
      <Descriptions
        column={1}
        colon={false}
        size="small"
        items={[
          { key: 'email', label: '登录账号', children: session?.email ? mono(rows.email) : rows.email },
          { key: 'tenant', label: '租户', children: session?.tenant_id ? mono(rows.tenant) : rows.tenant },
          { key: 'client', label: '应用入口', children: mono(rows.client) },
          { key: 'expires', label: '会话到期', children: rows.expires },
        ]}
      />
      <div className="mx-session-actions">
        <Popconfirm title="退出后需要重新接收验证码登录，确定退出？" okText="退出" onConfirm={() => void signOut()}>
          <BusyButton size="small" danger icon={<LogoutOutlined />} loading={busy}>
            退出登录
          </BusyButton>
        </Popconfirm>
      </div>
    </Card>
  );
}

function StorageCard() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let left = false;
    appInfo().then(
      (answer) => {
        if (!left) setInfo(answer);
      },
      (err) => {
        if (!left) setError(errorText(err));
      },
    );
    return () => {
      left = true;
    };
  }, []);

  let body;
  if (error !== null || info === null) {
    body = <NotYet error={error} />;
  } else {
    body = (
      <Descriptions
        column={1}
        colon={false}
        size="small"
        items={[
          { key: 'dir', label: '数据目录', children: mono(info.data_dir) },
          {
            key: 'file',
            label: '库文件',
            children: mono(`${info.database_path} · ${formatBytes(info.database_bytes)}`),
          },
          { key: 'schema', label: 'schema 版本', children: mono(schemaText(info.schema_version)) },
          {
            key: 'tokens',
            label: '令牌文件',
            children: (
              <span className="mx-settings-token">
                {mono(info.token_file_path)}
                {info.token_file_present ? <Tag color="success">已保存</Tag> : <Tag>未保存</Tag>}
              </span>
            ),
          },
          { key: 'keychain', label: '系统钥匙串', children: KEYCHAIN_TEXT[info.keychain] },
          {
            key: 'browser',
            label: '浏览器',
            children: info.browser_path ? mono(info.browser_path) : '未找到 Chromium / Chrome / Edge',
          },
          { key: 'logs', label: '日志', children: `标准输出 · 级别 ${info.log_level}` },
          { key: 'version', label: '应用版本', children: mono(info.app_version) },
        ]}
      />
    );
  }

  return (
    <Card size="small" title="本地存储" extra={<CardExtra>SQLite · WAL</CardExtra>}>
      {body}
    </Card>
  );
}

/**
 * A setting's draft and its save: a value that differs from the stored one is written, and a
 * refused one falls back to what is stored.
 */
function useSettingDraft<E extends SettingEntry | TextSettingEntry>(entry: E, onSaved: (saved: E) => void) {
  const { message } = App.useApp();
  const [draft, setDraft] = useState<E['value'] | null>(entry.value);
  const [busy, setBusy] = useState(false);
  const [stored, setStored] = useState<E['value']>(entry.value);
  const text = settingText(entry.key);

  // A newly stored value replaces the draft while rendering, not in an effect: an effect that
  // ran after the first keystroke would put the stored value back over what was typed.
  if (stored !== entry.value) {
    setStored(entry.value);
    setDraft(entry.value);
  }

  async function save(value: E['value'] | null) {
    if (value === null || value === entry.value) {
      setDraft(entry.value);
      return;
    }
    setBusy(true);
    try {
      onSaved((await invokeSetSetting(entry.key, value)) as E);
      message.success(`${text.label}已保存`);
    } catch (err) {
      message.error(errorText(err));
      setDraft(entry.value);
    } finally {
      setBusy(false);
    }
  }

  return { draft, setDraft, busy, save, text };
}

const invokeSetSetting = (key: string, value: number | string) =>
  typeof value === 'number' ? setSetting(key, value) : setSetting(key, value);

function SettingInput({ entry, onSaved }: { entry: SettingEntry; onSaved: (saved: SettingEntry) => void }) {
  const { draft, setDraft, busy, save, text } = useSettingDraft(entry, onSaved);
  return (
    <span className="mx-setting-input">
      <InputNumber
        size="small"
        aria-label={text.label}
        min={entry.min}
        max={entry.max}
        precision={0}
        value={draft}
        disabled={busy}
        addonAfter={text.unit || undefined}
        onChange={(value) => setDraft(value)}
        onBlur={() => void save(draft)}
        onPressEnter={() => void save(draft)}
      />
      <CardExtra>{`${entry.min}–${entry.max}${text.hint ? ` · ${text.hint}` : ''}`}</CardExtra>
    </span>
  );
}

/** A text setting (an address); left empty, it goes back to its default. */
function TextSettingInput({ entry, onSaved }: { entry: TextSettingEntry; onSaved: (saved: TextSettingEntry) => void }) {
  const { draft, setDraft, busy, save, text } = useSettingDraft(entry, onSaved);
  const value = () => (draft?.trim() ? draft.trim() : entry.default);
  return (
    <span className="mx-setting-input">
      <Input
        size="small"
        aria-label={text.label}
        value={draft ?? ''}
        disabled={busy}
        placeholder={entry.default}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={() => void save(value())}
        onPressEnter={() => void save(value())}
      />
      {text.hint ? <CardExtra>{text.hint}</CardExtra> : null}
    </span>
  );
}

const isTextSetting = (entry: SettingEntry | TextSettingEntry): entry is TextSettingEntry =>
  typeof entry.value === 'string';

function ScheduleCard() {
  const [entries, setEntries] = useState<(SettingEntry | TextSettingEntry)[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let left = false;
    getSettings().then(
      (answer) => {
        if (!left) setEntries(answer.settings);
      },
      (err) => {
        if (!left) setError(errorText(err));
      },
    );
    return () => {
      left = true;
    };
  }, []);

  const saved = (entry: SettingEntry | TextSettingEntry) =>
    setEntries((list) => list?.map((e) => (e.key === entry.key ? entry : e)) ?? null);

  let body;
  if (error !== null || entries === null) {
    body = <NotYet error={error} />;
  } else {
    body = (
      <Descriptions
        column={1}
        colon={false}
        size="small"
        items={[
          ...entries.map((entry) => ({
            key: entry.key,
            label: settingText(entry.key).label,
            children: isTextSetting(entry) ? (
              <TextSettingInput entry={entry} onSaved={saved} />
            ) : (
              <SettingInput entry={entry} onSaved={saved} />
            ),
          })),
          { key: 'period', label: '采集周期', children: '60 分钟' },
          { key: 'retry', label: '失败重试', children: '3 次 · 指数退避' },
          { key: 'alert', label: '告警出口', children: '站内提示' },
        ]}
      />
    );
  }

  return (
    <Card size="small" title="采集与调度" extra={<CardExtra>按额度限制并发</CardExtra>}>
      {body}
    </Card>
  );
}

export function SettingsView() {
  const theme = useUiStore((s) => s.theme);
  const setTheme = useUiStore((s) => s.setTheme);

  return (
    <>
      <PageHead
        eyebrow="系统"
        title="设置"
        sub="账号、采集调度、外观与本地存储。"
        actions={<Button type="primary">保存</Button>}
      />
      <Row gutter={[14, 14]}>
        <Col span={12}>
          <SessionCard />
        </Col>
        <Col span={12}>
          <ScheduleCard />
        </Col>
        <Col span={24}>
          <Card size="small" title="外观" extra={<CardExtra>对应原型三套主题</CardExtra>}>
            <Segmented<ThemeKey> options={THEME_OPTIONS} value={theme} onChange={setTheme} />
          </Card>
        </Col>
        <Col span={12}>
          <StorageCard />
        </Col>
        <Col span={12}>
          <Card size="small" title="预留模块" extra={<CardExtra>后续阶段落地</CardExtra>}>
            <Descriptions
              column={1}
              colon={false}
              size="small"
              items={[
                { key: 'sync', label: '云端同步', children: <Tag>预留</Tag> },
                { key: 'backup', label: '备份与还原', children: <Tag>预留</Tag> },
              ]}
            />
            <div className="mx-session-actions">
              <Button size="small" icon={<DownloadOutlined />}>
                导出诊断信息
              </Button>
            </div>
          </Card>
        </Col>
      </Row>
    </>
  );
}
