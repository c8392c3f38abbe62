import { Spin } from 'antd';
import { lazy, Suspense, useEffect, useRef } from 'react';
import { useSessionStore } from '../../store/session';
import { SignInScreen } from '../signin/SignInScreen';
import { takeRestore } from './restore';

// The frame and its views are a chunk of their own: the first screen is only the gate and
// the sign-in screen, and a restored session waits for the frame no longer than it takes to
// load from the executable.
const Frame = lazy(() => import('../frame/Frame').then((m) => ({ default: m.Frame })));

function GateScreen() {
  return (
    <div className="mx-gate-screen">
      <Spin />
    </div>
  );
}

/** Asks once for a saved session, then shows the frame or the sign-in screen. */
export function Gate() {
  const ready = useSessionStore((s) => s.ready);
  const session = useSessionStore((s) => s.session);
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    const { setSession, setReady } = useSessionStore.getState();
    takeRestore()
      .then((restored) => setSession(restored ?? null))
      // A session that cannot be restored is the same as none; the user simply signs in.
      .catch(() => setSession(null))
      .finally(() => setReady(true));
  }, []);

  if (!ready) return <GateScreen />;
  if (!session) return <SignInScreen />;
  return (
    <Suspense fallback={<GateScreen />}>
      <Frame />
    </Suspense>
  );
}
