import { nativeHandler, serveToken, setEventSink } from './bridge';
import type { EventMap, EventName } from './types';

/** Native events, named and typed by `EventMap`. */
export type EventCallback<T = unknown> = (payload: T) => void;

const listeners = new Map<string, Set<EventCallback>>();

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const callback of [...set]) {
    try {
      callback(payload);
    } catch (err) {
      console.error(`listener of ${name} failed`, err);
    }
  }
}

/** Reconnect pauses grow from the first to the last value; then the socket gives up. */
export const RECONNECT_DELAYS_MS = [250, 500, 1000, 2000, 4000, 8000, 8000, 8000];

/** The serve-mode event socket: opened while anyone listens, reconnecting with a bound. */
class EventSocket {
  private socket: WebSocket | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  private wanted = false;

  start(): void {
    if (this.wanted) return;
    this.wanted = true;
    this.failures = 0;
    this.connect();
  }

  stop(): void {
    this.wanted = false;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
  }

  private connect(): void {
    const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
    const url = `${scheme}://${window.location.host}/events?token=${encodeURIComponent(serveToken())}`;
    const socket = new WebSocket(url);
    this.socket = socket;
    socket.onopen = () => {
      this.failures = 0;
    };
    socket.onmessage = (message) => {
      if (typeof message.data !== 'string') return;
      let frame: unknown;
      try {
        frame = JSON.parse(message.data);
      } catch {
        return;
      }
      if (frame && typeof frame === 'object' && typeof (frame as { event?: unknown }).event === 'string') {
        const { event, payload } = frame as { event: string; payload?: unknown };
        dispatch(event, payload ?? null);
      }
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (!this.wanted) return;
      const delay = RECONNECT_DELAYS_MS[this.failures];
      if (delay === undefined) {
        this.wanted = false;
        console.error('event socket closed; giving up after repeated failures');
        return;
      }
      this.failures += 1;
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.wanted) this.connect();
      }, delay);
    };
  }
}

const socket = new EventSocket();
setEventSink(dispatch);

/** Subscribes to one native event; returns the function that ends the subscription. */
export function listen<E extends EventName>(name: E, callback: EventCallback<EventMap[E]>): () => void {
  const cb = callback as EventCallback;
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(cb);
  if (!nativeHandler()) socket.start();
  else setEventSink(dispatch);

  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const current = listeners.get(name);
    current?.delete(cb);
    if (current && current.size === 0) listeners.delete(name);
    if (listeners.size === 0) socket.stop();
  };
}
