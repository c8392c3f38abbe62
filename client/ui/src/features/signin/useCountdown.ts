import { useCallback, useEffect, useRef, useState } from 'react';

/** Seconds left, counting down by one every second until zero; `start(n)` restarts it. */
export function useCountdown(): [number, (seconds: number) => void] {
  const [left, setLeft] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);

  const stop = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  }, []);

  // One interval for the whole countdown, so a slow render never stretches a second.
  const start = useCallback(
    (seconds: number) => {
      stop();
      setLeft(seconds);
      timer.current = setInterval(() => setLeft((n) => Math.max(n - 1, 0)), 1000);
    },
    [stop],
  );

  useEffect(() => {
    if (left === 0) stop();
  }, [left, stop]);

  useEffect(() => stop, [stop]);

  return [left, start];
}
