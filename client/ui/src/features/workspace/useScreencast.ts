import { useEffect, useRef, useState } from 'react';
import { errorText, listen, startStream, stopStream, type Id, type StreamOptions } from '../../api';
import { usePageVisible } from '../../hooks/useSeen';

/** Frames at the page's own size, sharp enough for text. */
export const WORKSPACE_STREAM: StreamOptions = { quality: 80, maxWidth: 4096, maxHeight: 4096 };

export interface Screencast {
  /** Whether a frame has been put on screen since the stream started. */
  live: boolean;
  /** When the last frame was shown, to the second. */
  at: Date | null;
  /** What ended or refused the stream. */
  error: string | null;
  /** Starts the stream again. */
  restart: () => void;
}

/** The room the view gives the page, in the view's CSS pixels. */
export interface Layout {
  width: number;
  height: number;
}

/** The narrowest page a site lays out for; a smaller view scrolls. */
const LEAST_LAYOUT = 200;

/**
 * The stream for a view: the page laid out in a window of the view's size, its frames at the
 * view's own device pixels, so that one page pixel is one pixel of the screen. Without a layout
 * the page keeps the standard window and the view scales it.
 */
export function streamFor(layout: Layout | null, ratio: number): StreamOptions {
  if (!layout) return WORKSPACE_STREAM;
  const width = Math.max(LEAST_LAYOUT, Math.floor(layout.width));
  const height = Math.max(LEAST_LAYOUT, Math.floor(layout.height));
  return {
    ...WORKSPACE_STREAM,
    width,
    height,
    maxWidth: Math.floor(width * ratio),
    maxHeight: Math.floor(height * ratio),
  };
}

/**
 * Streams the account's page while `enabled` and the app's page is visible, and stops it when
 * either ends. A new layout starts it anew at that size. Each frame is handed to `show` at the next paint of the app; frames that arrive
 * meanwhile replace the one waiting, so a view that falls behind drops the oldest.
 */
export function useScreencast(
  accountId: Id,
  enabled: boolean,
  show: (frame: string) => void,
  layout: Layout | null = null,
): Screencast {
  const [live, setLive] = useState(false);
  const [at, setAt] = useState<Date | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const shown = useRef(show);
  useEffect(() => {
    shown.current = show;
  }, [show]);
  const visible = usePageVisible();
  const width = layout ? Math.floor(layout.width) : 0;
  const height = layout ? Math.floor(layout.height) : 0;

  useEffect(() => {
    if (!enabled || !visible) return;
    let waiting: string | null = null;
    let paint = 0;
    let second = -1;
    let ended = false;
    const paintNext = () => {
      paint = 0;
      const frame = waiting;
      waiting = null;
      if (frame === null || ended) return;
      shown.current(frame);
      setLive(true);
      const now = new Date();
      const nowSecond = Math.floor(now.getTime() / 1000);
      if (nowSecond !== second) {
        second = nowSecond;
        setAt(now);
      }
    };
    const offFrame = listen(`mx-frame-${accountId}`, (frame) => {
      waiting = frame;
      if (!paint) paint = requestAnimationFrame(paintNext);
    });
    const offError = listen(`mx-stream-error-${accountId}`, (failure) => {
      if (!ended) setError(failure.error);
    });
    setError(null);
    const room = width && height ? { width, height } : null;
    startStream(accountId, streamFor(room, window.devicePixelRatio || 1)).catch((err: unknown) => {
      if (!ended) setError(errorText(err));
    });
    return () => {
      ended = true;
      offFrame();
      offError();
      if (paint) cancelAnimationFrame(paint);
      setLive(false);
      stopStream(accountId).catch(() => undefined);
    };
  }, [accountId, enabled, visible, round, width, height]);

  return { live, at, error, restart: () => setRound((r) => r + 1) };
}
