import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Providers } from '../../Providers';
import { useSessionStore } from '../../store/session';
import { SESSION, answerCommands, resetStores, user as setupUser } from '../../test/commands';
import { SignInScreen } from './SignInScreen';
import { renderPage } from '../../test/render';

vi.mock('../../api/invoke');

function renderScreen() {
  renderPage(
    <Providers>
      <SignInScreen />
    </Providers>,
  );
  return {
    email: screen.getByLabelText('邮箱'),
    code: screen.getByLabelText('验证码'),
    send: () => screen.getByRole('button', { name: /发送验证码|\d+s/ }),
    submit: screen.getByRole('button', { name: '登录' }),
  };
}

beforeEach(() => resetStores());

describe('the code field', () => {
  it('drops non-digits and every digit after the sixth while typing', async () => {
    answerCommands({});
    const user = setupUser();
    const { code } = renderScreen();
    await user.type(code, '12a3-45 678');
    expect(code).toHaveValue('123456');
  });

  it('keeps only the first six digits when pasting', async () => {
    answerCommands({});
    const user = setupUser();
    const { code } = renderScreen();
    await user.click(code);
    await user.paste(' 98-76 x5 4321');
    expect(code).toHaveValue('987654');
  });
});

describe('sending the code', () => {
  afterEach(() => vi.useRealTimers());

  it('counts down from 60 after a successful send and re-enables the button at 0', async () => {
    vi.useFakeTimers();
    const invoke = answerCommands({ auth_send_code: () => null });
    const { email, send } = renderScreen();

    fireEvent.change(email, { target: { value: '  ops@example.com ' } });
    fireEvent.click(send());
    await act(() => vi.advanceTimersByTimeAsync(0));

    expect(invoke).toHaveBeenCalledWith('auth_send_code', { email: 'ops@example.com' });
    expect(screen.getByText('验证码已发到 ops@example.com，10 分钟内有效')).toBeInTheDocument();
    expect(send()).toHaveTextContent('60s');

    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(send()).toHaveTextContent('59s');
    expect(send()).toBeDisabled();

    await act(() => vi.advanceTimersByTimeAsync(58_000));
    expect(send()).toHaveTextContent('1s');
    expect(send()).toBeDisabled();

    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(send()).toHaveTextContent('发送验证码');
    expect(send()).toBeEnabled();
  });

  it('shows the command error and starts no countdown when sending fails', async () => {
    answerCommands({
      auth_send_code: () => {
        throw '平台认证失败: 发送过于频繁';
      },
    });
    const user = setupUser();
    const { email, send } = renderScreen();
    await user.type(email, 'ops@example.com');
    await user.click(send());

    expect(await screen.findByText('平台认证失败: 发送过于频繁')).toBeInTheDocument();
    expect(send()).toHaveTextContent('发送验证码');
    expect(send()).toBeEnabled();
  });

  it('refuses an address without an inner dot after the at sign and calls nothing', async () => {
    const invoke = answerCommands({});
    const user = setupUser();
    const { email, send } = renderScreen();
    await user.type(email, 'ops@localhost');
    await user.click(send());
    expect(screen.getByText('邮箱格式不对')).toBeInTheDocument();
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('signing in', () => {
  it('shows the e-mail error on Enter in the code field and calls nothing', async () => {
    const invoke = answerCommands({});
    const user = setupUser();
    const { email, code } = renderScreen();
    await user.type(email, 'not-an-address');
    await user.type(code, '123456{Enter}');
    expect(screen.getByText('邮箱格式不对')).toBeInTheDocument();
    expect(invoke).not.toHaveBeenCalled();
  });

  it('asks for six digits before calling anything', async () => {
    const invoke = answerCommands({});
    const user = setupUser();
    const { email, code, submit } = renderScreen();
    await user.type(email, 'ops@example.com');
    await user.type(code, '123');
    await user.click(submit);
    expect(screen.getByText('验证码应为 6 位数字')).toBeInTheDocument();
    expect(invoke).not.toHaveBeenCalled();
  });

  it('shows the service error unchanged and clears it when the user types again', async () => {
    answerCommands({
      auth_login: () => {
        throw '平台认证失败: 验证码错误';
      },
    });
    const user = setupUser();
    const { email, code } = renderScreen();
    await user.type(email, 'ops@example.com');
    await user.type(code, '000000{Enter}');
    expect(await screen.findByText('平台认证失败: 验证码错误')).toBeInTheDocument();
    expect(useSessionStore.getState().session).toBeNull();

    await user.type(code, '{Backspace}');
    expect(screen.queryByText('平台认证失败: 验证码错误')).not.toBeInTheDocument();
  });

  it('stores the session with the trimmed address on success', async () => {
    const invoke = answerCommands({ auth_login: () => SESSION });
    const user = setupUser();
    const { email, code, submit } = renderScreen();
    await user.type(email, ' ops@example.com  ');
    await user.type(code, '424242');
    await user.click(submit);
    await vi.waitFor(() => expect(useSessionStore.getState().session).toEqual(SESSION));
    expect(invoke).toHaveBeenCalledWith('auth_login', { email: 'ops@example.com', code: '424242' });
  });
});
