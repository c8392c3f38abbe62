import { act, render, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useFramePoller } from '../features/workspace/useFramePoller';
import { answerCommands } from '../test/commands';
import { useInViewport } from './useSeen';

vi.mock('../api/invoke');

const calls = (invoke: ReturnType<typeof answerCommands>, cmd: string) =>
  invoke.mock.calls.filter(([name]) => name === cmd);

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function setHidden(hidden: boolean) {
  Object.defineProperty(document, 'visibilityState', {
    configurable: true,
    get: () => (hidden ? 'hidden' : 'visible'),
  });
  act(() => void document.dispatchEvent(new Event('visibilitychange')));
}

/** An IntersectionObserver the test moves elements in and out of view with. */
class FakeObserver {
  static all: FakeObserver[] = [];
  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeObserver.all.push(this);
  }
  observe() {}
  disconnect() {}
  show(inside: boolean) {
    act(() => this.callback([{ isIntersecting: inside } as IntersectionObserverEntry], this as never));
  }
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  FakeObserver.all = [];
  setHidden(false);
});

const poller = { accountId: 7, enabled: true, quality: 40, scale: 0.5, firstDelayMs: 0, pauseMs: 1000 };

describe('pictures are asked for only where they are seen', () => {
  it('stops polling while the app page is hidden and resumes when it is shown', async () => {
    const invoke = answerCommands({ browser_frame: () => '' });
    renderHook(() => useFramePoller(poller));
    await advance(2500);
    const shown = calls(invoke, 'browser_frame').length;
    expect(shown).toBe(3);

    setHidden(true);
    await advance(10_000);
    expect(calls(invoke, 'browser_frame').length).toBe(shown);

    setHidden(false);
    await advance(0);
    expect(calls(invoke, 'browser_frame').length).toBe(shown + 1);
  });

  it('tells whether an element is inside the viewport, and counts it seen where nobody can tell', () => {
    const { result: untold } = renderHook(() => useInViewport<HTMLDivElement>());
    expect(untold.current[1]).toBe(true);

    vi.stubGlobal('IntersectionObserver', FakeObserver);
    function Probe({ onSeen }: { onSeen: (seen: boolean) => void }) {
      const [ref, seen] = useInViewport<HTMLDivElement>();
      onSeen(seen);
      return <div ref={ref} />;
    }
    const seen: boolean[] = [];
    render(<Probe onSeen={(s) => seen.push(s)} />);
    const observer = FakeObserver.all[0]!;
    observer.show(false);
    expect(seen.at(-1)).toBe(false);
    observer.show(true);
    expect(seen.at(-1)).toBe(true);
  });
});
