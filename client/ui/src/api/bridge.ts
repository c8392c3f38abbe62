/**
 * The seam between the page and the native side: how a command call leaves the page and
 * how its answer and native events come back. Two doors, picked at run time per call.
 *
 * 1. Desktop window — a WebKit script message handler named `merxel`:
 *
 *      page → native   window.webkit.messageHandlers.merxel.postMessage({ id, cmd, args })
 *                        id    positive integer, unique within one page load
 *                        cmd   the command name, e.g. "auth_restore"
 *                        args  the argument object (camelCase keys; absent optionals are null)
 *      native → page   window.__merxel_settle(id, ok, value)
 *                        ok = true   value is the command's JSON result
 *                        ok = false  value is {error, code}: the text shown to the user and
 *                                    the stable code the page decides on
 *                        The native side evaluates this call with `value` written as JSON
 *                        text; every id is settled exactly once, unknown ids are ignored.
 *      native → page   window.__merxel_event(name, payload)
 *                        one native event; payload is a JSON value written as JSON text.
 *
 * 2. Serve mode — the same page opened in a browser on this machine:
 *
 *      POST /invoke/<cmd>   header `Authorization: Bearer <token>`, body = args as JSON.
 *                           200 → the JSON result; any other status → `{"error", "code"}`,
 *                           which becomes the rejection.
 *      GET /events?token=<token>   WebSocket; each text frame is {"event", "payload"}.
 *
 *    The token comes from the page address: `#token=<hex>`.
 *
 * A failed call always rejects with a `CommandError`: its message is the text the page shows
 * unchanged, its `code` what a view decides on (never the text).
 */
import type { ErrorCode } from './types';

/** Name of the WebKit script message handler the window registers. */
export const NATIVE_HANDLER = 'merxel';
/** Global the native side calls to answer one command. */
export const SETTLE_FN = '__merxel_settle';
/** Global the native side calls to deliver one native event. */
export const EVENT_FN = '__merxel_event';

export interface NativeCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * Codes the page gives a failed call the native side did not name: never reached, an error
 * without a code, an HTTP answer that is not the native side's own.
 */
export type PageErrorCode = 'bridge.unreachable' | 'bridge.no_code' | `http.${number}`;

/** A failed command: the text the page shows, and the stable code views decide on. */
export class CommandError extends Error {
  readonly code: ErrorCode | PageErrorCode;

  constructor(message: string, code: ErrorCode | PageErrorCode) {
    super(message);
    this.name = 'CommandError';
    this.code = code;
  }
}

/** The code of a call that never reached the native side. */
export const UNREACHABLE = 'bridge.unreachable' satisfies PageErrorCode;

/** `{error, code}` as both doors send it; anything else keeps its text under `fallbackCode`. */
function commandError(value: unknown, fallbackText: string, fallbackCode: PageErrorCode): CommandError {
  if (value && typeof value === 'object') {
    const { error, code } = value as { error?: unknown; code?: unknown };
    // The native side sends only codes of its closed list (the contract test holds the two lists equal).
    if (typeof error === 'string')
      return new CommandError(error, typeof code === 'string' ? (code as ErrorCode) : fallbackCode);
  }
  if (typeof value === 'string') return new CommandError(value, fallbackCode);
  return new CommandError(fallbackText, fallbackCode);
}

export type SettleFn = (id: number, ok: boolean, value: unknown) => void;
export type EventFn = (name: string, payload: unknown) => void;

interface MessageHandler {
  postMessage(message: NativeCall): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __merxel_settle?: SettleFn;
    __merxel_event?: EventFn;
  }
}

/** The native handler when the page runs inside the desktop window, else undefined. */
export function nativeHandler(): MessageHandler | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.webkit?.messageHandlers?.[NATIVE_HANDLER];
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: CommandError) => void;
}

const pending = new Map<number, Pending>();
let nextId = 1;

const settle: SettleFn = (id, ok, value) => {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  if (ok) call.resolve(value);
  else call.reject(commandError(value, JSON.stringify(value), 'bridge.no_code'));
};

let eventSink: EventFn = () => {};

/** Routes native events from the window door to `sink` (set once by the events module). */
export function setEventSink(sink: EventFn): void {
  eventSink = sink;
  installWindowHooks();
}

/** Defines the globals the native side calls; harmless to repeat. */
export function installWindowHooks(): void {
  if (typeof window === 'undefined' || !nativeHandler()) return;
  window[SETTLE_FN] = settle;
  window[EVENT_FN] = (name, payload) => eventSink(name, payload);
}

function invokeNative(handler: MessageHandler, cmd: string, args: Record<string, unknown>) {
  installWindowHooks();
  const id = nextId++;
  return new Promise<unknown>((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      handler.postMessage({ id, cmd, args });
    } catch (err) {
      pending.delete(id);
      reject(new CommandError(`无法调用本机命令 ${cmd}: ${errorText(err)}`, UNREACHABLE));
    }
  });
}

/** The serve-mode token from the page address (`#token=...`), or '' when absent. */
export function serveToken(): string {
  const hash = window.location.hash.replace(/^#/, '');
  return new URLSearchParams(hash).get('token') ?? '';
}

async function invokeHttp(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(new URL(`/invoke/${encodeURIComponent(cmd)}`, window.location.origin), {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${serveToken()}`,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify(args),
    });
  } catch (err) {
    throw new CommandError(`无法连接本机服务: ${errorText(err)}`, UNREACHABLE);
  }
  const text = await response.text();
  if (response.ok) return text.trim() === '' ? null : JSON.parse(text);
  throw errorFromBody(text, response.status);
}

function errorFromBody(text: string, status: number): CommandError {
  let body: unknown = null;
  try {
    body = JSON.parse(text);
  } catch {
    // not JSON: the status line stands for it
  }
  // Only an object names the error: a bare JSON string is no answer of the native side.
  return commandError(body && typeof body === 'object' ? body : null, `HTTP ${status}`, `http.${status}`);
}

/** Calls one native command by name through whichever door this page has. */
export function invokeRaw(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = nativeHandler();
  return handler ? invokeNative(handler, cmd, args) : invokeHttp(cmd, args);
}

/** The code of a command's rejection, when it has one. */
export function errorCode(err: unknown): ErrorCode | PageErrorCode | undefined {
  return err instanceof CommandError ? err.code : undefined;
}

/** The text to show for any rejection of a command. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
