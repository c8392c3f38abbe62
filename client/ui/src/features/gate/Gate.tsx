import { Spin } from 'antd';
import { useEffect, useRef } from 'react';
import { authRestore } from '../../api';
import { useSessionStore } from '../../store/session';
import { Frame } from '../frame/Frame';
import { SignInScreen } from '../signin/SignInScreen';

/** Asks once for a saved session, then shows the frame or the sign-in screen. */
export function Gate() {
  const ready = useSessionStore((s) => s.ready);
  const session = useSessionStore((s) => s.session);
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    const { setSession, setReady } = useSessionStore.getState();
    authRestore()
      .then((restored) => setSession(restored ?? null))
      // A session that cannot be restored is the same as none; the user simply signs in.
      .catch(() => setSession(null))
      .finally(() => setReady(true));
  }, []);

  if (!ready) {
    return (
      <div className="mx-gate-screen">
        <Spin />
      </div>
    );
  }
  return session ? <Frame /> : <SignInScreen />;
}
