import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandError, type AccountProxy } from '../../api';
import { Providers } from '../../Providers';
import { answerCommands, button, resetStores } from '../../test/commands';
import { renderPage } from '../../test/render';
import { account, advance } from './fixtures';
import { ProxyDialog, SEALED_NOTICE } from './ProxyDialog';

vi.mock('../../api/invoke');

const STORED = {
  scheme: 'http' as const,
  host: '10.0.0.7',
  port: 3128,
  username: 'alice',
  has_password: true,
  password_place: 'keychain' as const,
};
const WINDOW_OPEN = new CommandError(
  '代理或出口错误: 店铺窗口正在使用，更改出口代理需要重启该窗口',
  'proxy.window_open',
);

beforeEach(() => {
  resetStores();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

function renderDialog(onSaved = vi.fn(), proxy: AccountProxy = STORED) {
  renderPage(
    <Providers>
      <ProxyDialog account={account({ proxy })} onClose={() => undefined} onSaved={onSaved} />
    </Providers>,
  );
  return onSaved;
}

describe('changing the exit of an account whose window is open', () => {
  it.each([
    ['保存', { scheme: 'http', host: '10.0.0.7', port: 3128, username: 'alice' }],
    ['移除代理', null],
  ])('asks before %s restarts the window, and sends the change again once agreed', async (label, proxy) => {
    const invoke = answerCommands({
      set_account_proxy: ({ restartWindow }) => {
        if (!restartWindow) throw WINDOW_OPEN;
        return account({ proxy: STORED });
      },
    });
    const onSaved = renderDialog();
    await advance(0);
    fireEvent.click(button(label));
    await advance(0);
    expect(onSaved).not.toHaveBeenCalled();
    fireEvent.click(button('重启窗口'));
    await advance(0);
    expect(invoke).toHaveBeenLastCalledWith('set_account_proxy', { accountId: 7, proxy, restartWindow: true });
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it('changes nothing when the window is to stay', async () => {
    const invoke = answerCommands({
      set_account_proxy: () => {
        throw WINDOW_OPEN;
      },
    });
    const onSaved = renderDialog();
    await advance(0);
    fireEvent.click(button('保存'));
    await advance(0);
    fireEvent.click(button('暂不更改'));
    await advance(0);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(onSaved).not.toHaveBeenCalled();
    expect(button('保存')).not.toBeDisabled();
  });
});

describe('a password the keychain refused', () => {
  const SEALED = { ...STORED, password_place: 'sealed' as const };

  it('is told where it is kept when the dialog opens', async () => {
    answerCommands({});
    renderDialog(vi.fn(), SEALED);
    await advance(0);
    expect(screen.getByText(SEALED_NOTICE)).toBeInTheDocument();
  });

  it.each([
    ['sealed', true],
    ['keychain', false],
  ] as const)('is told after a save that puts it in the %s: %s', async (place, told) => {
    answerCommands({ set_account_proxy: () => account({ proxy: { ...STORED, password_place: place } }) });
    const onSaved = renderDialog();
    await advance(0);
    expect(screen.queryByText(SEALED_NOTICE)).toBeNull();
    fireEvent.change(screen.getByLabelText('密码'), { target: { value: 'newPw1' } });
    fireEvent.click(button('保存'));
    await advance(0);
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(screen.queryByText(SEALED_NOTICE) !== null).toBe(told);
  });
});
