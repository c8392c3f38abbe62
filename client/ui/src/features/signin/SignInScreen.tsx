import { MailOutlined } from '@ant-design/icons';
import { Alert, Card, Input } from 'antd';
import { useState } from 'react';
import { authLogin, authSendCode, errorText } from '../../api';
import { BusyButton } from '../../components/BusyButton';
import { BrandMark } from '../../components/BrandMark';
import { useSessionStore } from '../../store/session';
import { RESEND_SECONDS, filterCode, isValidCode, isValidEmail } from './rules';
import { useCountdown } from './useCountdown';

const EMAIL_ERROR = '邮箱格式不对';
const CODE_ERROR = '验证码应为 6 位数字';

export function SignInScreen() {
  const setSession = useSessionStore((s) => s.setSession);
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');
  const [sending, setSending] = useState(false);
  const [busy, setBusy] = useState(false);
  const [secondsLeft, startCountdown] = useCountdown();

  async function sendCode() {
    const address = email.trim();
    if (!isValidEmail(address)) {
      setError(EMAIL_ERROR);
      return;
    }
    setSending(true);
    setError('');
    setInfo('');
    try {
      await authSendCode(address);
      startCountdown(RESEND_SECONDS);
      setInfo(`验证码已发到 ${address}，10 分钟内有效`);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSending(false);
    }
  }

  async function signIn() {
    if (busy) return;
    const address = email.trim();
    if (!isValidEmail(address)) {
      setError(EMAIL_ERROR);
      return;
    }
    const trimmedCode = code.trim();
    if (!isValidCode(trimmedCode)) {
      setError(CODE_ERROR);
      return;
    }
    setBusy(true);
    setError('');
    try {
      setSession(await authLogin(address, trimmedCode));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="mx-gate-screen">
      <Card className="mx-gate-card">
        <div className="mx-brand mx-signin-brand">
          <BrandMark />
          <div className="mx-brand-text">
            <strong>Merxel</strong>
            <span>Merxel · Desktop</span>
          </div>
        </div>
        <h2 className="mx-signin-title">登录</h2>
        <p className="mx-signin-lead">用邮箱验证码登录。账号与会话由平台统一管理，店铺数据仍只留在本机。</p>

        <label className="mx-field-label" htmlFor="mx-email">
          邮箱
        </label>
        <Input
          id="mx-email"
          size="large"
          prefix={<MailOutlined />}
          placeholder="name@company.com"
          autoComplete="email"
          spellCheck={false}
          value={email}
          onChange={(e) => {
            setEmail(e.target.value);
            setError('');
          }}
        />

        <label className="mx-field-label is-spaced" htmlFor="mx-code">
          验证码
        </label>
        <div className="mx-code-row">
          <Input
            id="mx-code"
            className="mx-code-input"
            size="large"
            placeholder="6 位数字"
            inputMode="numeric"
            autoComplete="one-time-code"
            value={code}
            onChange={(e) => {
              setCode(filterCode(e.target.value));
              setError('');
            }}
            onPressEnter={() => void signIn()}
          />
          <BusyButton
            className="mx-send-button"
            size="large"
            disabled={secondsLeft > 0}
            loading={sending}
            onClick={() => void sendCode()}
          >
            {secondsLeft > 0 ? `${secondsLeft}s` : '发送验证码'}
          </BusyButton>
        </div>

        {info ? <Alert className="mx-signin-alert" type="success" message={info} /> : null}
        {error ? <Alert className="mx-signin-alert" type="error" message={error} /> : null}

        <BusyButton
          className="mx-signin-submit"
          type="primary"
          size="large"
          block
          loading={busy}
          onClick={() => void signIn()}
        >
          登录
        </BusyButton>

        <div className="mx-signin-foot">
          <span>
            账号 <span className="mono">平台 identity</span>
          </span>
          <span>v0.1.0 · va-zudi</span>
        </div>
        <div className="mx-signin-note">同一账号可在多个产品登录 · 会话按设备记录</div>
      </Card>
      <div className="mx-gate-foot">令牌存系统钥匙串 · 到期自动刷新 · 店铺账号数据不上传</div>
    </div>
  );
}
