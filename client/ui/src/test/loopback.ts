import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { WebSocketServer, type WebSocket } from 'ws';

/** One accepted event socket; `closedByPage` is set once the page has sent a close frame. */
export interface EventSocket {
  url: string;
  socket: WebSocket;
  closedByPage: boolean;
}

/**
 * A loopback HTTP server standing in for serve mode's two doors, so the page's transport
 * code runs against real sockets. Requests are handed to `onRequest`; WebSocket upgrades
 * are accepted by the `ws` package, so the framing under test is the page's, not ours.
 */
export interface Loopback {
  port: number;
  origin: string;
  requests: { method: string; url: string; headers: IncomingMessage['headers']; body: string }[];
  sockets: EventSocket[];
  close(): Promise<void>;
}

/** Close code `ws` reports when the connection ended without a close frame. */
const ABNORMAL_CLOSURE = 1006;

export async function startLoopback(
  onRequest: (req: IncomingMessage, body: string, res: ServerResponse) => void,
): Promise<Loopback> {
  const requests: Loopback['requests'] = [];
  const sockets: EventSocket[] = [];
  const server: Server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk: Buffer) => (body += chunk.toString('utf8')));
    req.on('end', () => {
      requests.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body });
      onRequest(req, body, res);
    });
  });
  const events = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req: IncomingMessage, socket, head) => {
    events.handleUpgrade(req, socket, head, (ws) => {
      const entry: EventSocket = { url: req.url ?? '', socket: ws, closedByPage: false };
      ws.on('error', () => {});
      ws.on('close', (code) => {
        if (code !== ABNORMAL_CLOSURE) entry.closedByPage = true;
      });
      sockets.push(entry);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;

  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    sockets,
    async close() {
      for (const { socket } of sockets) socket.terminate();
      await new Promise<void>((resolve) => events.close(() => resolve()));
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
