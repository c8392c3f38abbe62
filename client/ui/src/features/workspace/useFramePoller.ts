import { useCallback, useEffect, useRef, useState } from 'react';
import { browserFrame, errorText, type Id } from '../../api';
import { usePolling } from '../../hooks/usePolling';
import { usePageVisible } from '../../hooks/useSeen';
import { frameSrc, loadImage } from './frameImage';

export interface FramePollerOptions {
  /** The account to picture; null polls nothing. */
  accountId: Id | null;
  /**
   * Polling runs only while this holds (the account is logged in and known, its picture in
   * view). Nothing is polled while the app's page itself is hidden.
   */
  enabled: boolean;
  quality: number;
  scale: number;
  /** Pause before the first snapshot; 0 asks at once. */
  firstDelayMs: number;
  /** Pause after each completed attempt, whatever its outcome. */
  pauseMs: number;
}

export interface Frame {
  src: string;
  /** When the picture was put on screen. */
  at: Date;
}

export interface FramePoller {
  /** The last accepted picture; a later failure leaves it in place. */
  frame: Frame | null;
  /** The error of the latest attempt, null after a success. */
  error: string | null;
  /** Forgets the accepted text so the next snapshot is shown even when identical. */
  refresh: () => void;
}

/**
 * Polls snapshots of one account's page. The next attempt is scheduled only when the
 * current one has completed, so a slow snapshot never overlaps another; an unchanged
 * snapshot text is neither decoded again nor re-stamped.
 */
export function useFramePoller(options: FramePollerOptions): FramePoller {
  const { accountId, enabled, quality, scale, firstDelayMs, pauseMs } = options;
  const [frame, setFrame] = useState<Frame | null>(null);
  const [error, setError] = useState<string | null>(null);
  const accepted = useRef<string | null>(null);

  // Another account or other settings start from an empty picture.
  useEffect(() => {
    accepted.current = null;
    setFrame(null);
    setError(null);
  }, [accountId, enabled, quality, scale, firstDelayMs, pauseMs]);

  const attempt = useCallback(
    async (signal: AbortSignal) => {
      if (accountId === null) return;
      try {
        const text = await browserFrame(accountId, { quality, scale });
        if (signal.aborted) return;
        setError(null);
        if (text && text !== accepted.current) {
          const src = frameSrc(text);
          const shown = await loadImage(src);
          if (signal.aborted) return;
          if (shown) {
            accepted.current = text;
            setFrame({ src, at: new Date() });
          }
        }
      } catch (err) {
        if (!signal.aborted) setError(errorText(err));
      }
    },
    [accountId, quality, scale],
  );
  const pageVisible = usePageVisible();
  usePolling(attempt, { enabled: enabled && pageVisible && accountId !== null, firstDelayMs, periodMs: pauseMs });

  const refresh = useCallback(() => {
    accepted.current = null;
  }, []);

  return { frame, error, refresh };
}
