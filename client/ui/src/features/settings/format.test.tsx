import { fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Providers } from '../../Providers';
import type { AppInfo, SettingEntry } from '../../api';
import { useSessionStore } from '../../store/session';
import { SESSION, answerCommands, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { formatDateTime } from '../../text/time';
import { SettingsView } from './SettingsView';
import { formatBytes } from './format';

vi.mock('../../api/invoke');

const INFO: AppInfo = {
  data_dir: '/home/u/.local/share/app.merxel.desktop',
  database_path: '/home/u/.local/share/app.merxel.desktop/merxel.db',
  database_bytes: 94_208,
  schema_version: 3,
  token_file_path: '/home/u/.local/share/app.merxel.desktop/identity-token.bin',
  token_file_present: true,
  keychain: 'unknown',
  browser_path: '/usr/bin/chromium',
  browser_label: 'Chromium',
  log_level: 'error',
  app_version: '0.1.0',
};

const SETTINGS: SettingEntry[] = [
  { key: 'health_interval_seconds', value: 90, default: 60, min: 5, max: 3600 },
  { key: 'start_concurrency', value: 1, default: 1, min: 1, max: 8 },
  { key: 'memory_budget_mib', value: 0, default: 0, min: 0, max: 262144 },
];

function renderWith(session: Record<string, string>, info: () => unknown = () => INFO) {
  const mock = answerCommands({
    app_info: info,
    get_settings: () => ({ settings: SETTINGS }),
    set_setting: (args) => ({ ...SETTINGS[0], value: args.value }),
  });
  useSessionStore.setState({ session: session as never, ready: true });
  renderPage(
    <Providers>
      <SettingsView />
    </Providers>,
  );
  return mock;
}

describe('the session card', () => {
  beforeEach(() => resetStores());

  it('shows the session fields, the entry in monospace, and when the session really ends', () => {
    renderWith({ ...SESSION });
    expect(screen.getByText('ops@example.com')).toHaveClass('mono');
    expect(screen.getByText('tenant-7')).toHaveClass('mono');
    expect(screen.getByText('merxel-desktop')).toHaveClass('mono');
    // The refresh token's end, not the short-lived access token's.
    expect(screen.getByText(formatDateTime(SESSION.refresh_expires_at))).toBeInTheDocument();
    expect(screen.queryByText(formatDateTime(SESSION.access_expires_at))).not.toBeInTheDocument();
  });

  it('falls back to va-zudi without a client id and to dashes without other fields', () => {
    renderWith({ user_id: 'u-1', refresh_expires_at: 'soon' });
    expect(screen.getByText('va-zudi')).toHaveClass('mono');
    expect(screen.getAllByText('—')).toHaveLength(2);
    expect(screen.getByText('soon')).toBeInTheDocument();
  });
});

describe('the schedule card', () => {
  beforeEach(() => resetStores());

  it('shows every stored setting with its bounds and saves a change through set_setting', async () => {
    const mock = renderWith({ ...SESSION });
    const interval = await screen.findByLabelText('掉线巡检间隔');
    expect(interval).toHaveValue('90');
    expect(screen.getByLabelText('最大并发实例')).toHaveValue('1');
    expect(screen.getByText('0–262144 · 0 为不限')).toBeInTheDocument();
    fireEvent.change(interval, { target: { value: '5' } });
    fireEvent.blur(interval);
    await waitFor(() => expect(mock).toHaveBeenCalledWith('set_setting', { key: 'health_interval_seconds', value: 5 }));
    expect(mock.mock.calls.filter(([cmd]) => cmd === 'set_setting')).toHaveLength(1);
  });
});

describe('the local storage card', () => {
  beforeEach(() => resetStores());

  it('shows what the running system uses, as app_info answers it', async () => {
    renderWith({ ...SESSION });
    expect(await screen.findByText(INFO.data_dir)).toHaveClass('mono');
    expect(screen.getByText(`${INFO.database_path} · 92.0 KB`)).toBeInTheDocument();
    expect(screen.getByText('003')).toBeInTheDocument();
    expect(screen.getByText(INFO.token_file_path)).toBeInTheDocument();
    expect(screen.getByText('已保存')).toBeInTheDocument();
    expect(screen.getByText('未知（2 秒内无响应）')).toBeInTheDocument();
    expect(screen.getByText('/usr/bin/chromium')).toBeInTheDocument();
    expect(screen.getByText('标准输出 · 级别 error')).toBeInTheDocument();
    expect(screen.getByText('0.1.0')).toBeInTheDocument();
    for (const stale of ['未创建', 'logs/', '001']) expect(screen.queryByText(stale)).not.toBeInTheDocument();
  });

  it('says so when no browser or token file is there', async () => {
    renderWith({ ...SESSION }, () => ({
      ...INFO,
      token_file_present: false,
      keychain: 'absent',
      browser_path: null,
      browser_label: null,
    }));
    expect(await screen.findByText('未找到 Chromium / Chrome / Edge')).toBeInTheDocument();
    expect(screen.getByText('未保存')).toBeInTheDocument();
    expect(screen.getByText('可访问，未存副本')).toBeInTheDocument();
  });

  it('shows the command error instead of made-up facts', async () => {
    renderWith({ ...SESSION }, () => {
      throw '存储错误: disk I/O error';
    });
    expect(await screen.findByText('存储错误: disk I/O error')).toBeInTheDocument();
  });

  it.each([
    [null, '大小未知'],
    [512, '512 B'],
    [2048, '2.0 KB'],
    [5 * 1024 * 1024 + 1, '5.0 MB'],
  ])('sizes %j as %j', (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });
});
