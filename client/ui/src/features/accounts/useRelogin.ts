import { App } from 'antd';
import { useCallback, useEffect, useRef } from 'react';
import { embedBrowser, errorText, loginStatus, openLoginWindow, type Id } from '../../api';
import { LOGIN_POLL_MS } from './rules';

/** How long a sign-in in the visible window is waited for. */
export const RELOGIN_WATCH_MS = 10 * 60_000;

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * "重新登录": the account's browser becomes a visible window on the same page, the sign-in is
 * watched through login_status, and once the backend is back the user may send the browser
 * back to headless. Failures go to `onError`; `onDone` follows any ending.
 */
export function useRelogin(onError: (text: string) => void, onDone: () => void) {
  const { modal, message } = App.useApp();
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  return useCallback(
    async (id: Id, label: string) => {
      try {
        await openLoginWindow(id);
        let back = false;
        for (const until = Date.now() + RELOGIN_WATCH_MS; alive.current && Date.now() < until;) {
          const status = await loginStatus(id).catch(() => null);
          if (status?.logged_in) {
            back = true;
            break;
          }
          await pause(LOGIN_POLL_MS);
        }
        if (!back || !alive.current) return;
        void message.success(`${label} 已重新登录`);
        modal.confirm({
          title: `${label} 已重新登录`,
          content: '后台已恢复，可以收起窗口、回到后台运行。',
          okText: '回到后台运行',
          cancelText: '保留窗口',
          onOk: () => embedBrowser(id).then(onDone, (err) => onError(errorText(err))),
        });
      } catch (err) {
        onError(errorText(err));
      } finally {
        onDone();
      }
    },
    [message, modal, onDone, onError],
  );
}
