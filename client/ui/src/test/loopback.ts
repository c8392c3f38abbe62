import { createHash } from 'node:crypto';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';

/**
 * A loopback HTTP server standing in for serve mode's two doors, so the page's transport
 * code runs against real sockets. Requests are handed to `onRequest`; WebSocket upgrades
 * on /events are accepted and can be sent text frames.
 */
export interface Loopback {
  port: number;
  origin: string;
  requests: { method: string; url: string; headers: IncomingMessage['headers']; body: string }[];
  /** Accepted event sockets; `closedByPage` is set when the page sends a close frame. */
  sockets: { url: string; socket: Socket; closedByPage: boolean }[];
  sendText(socket: Socket, text: string): void;
  close(): Promise<void>;
}

export async function startLoopback(
  onRequest: (req: IncomingMessage, body: string, res: ServerResponse) => void,
): Promise<Loopback> {
  const requests: Loopback['requests'] = [];
  const sockets: Loopback['sockets'] = [];
  const server: Server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk: Buffer) => (body += chunk.toString('utf8')));
    req.on('end', () => {
      requests.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body });
      onRequest(req, body, res);
    });
  });
  server.on('upgrade', (req: IncomingMessage, socket: Socket) => {
    const key = String(req.headers['sec-websocket-key'] ?? '');
    const accept = createHash('sha1')
      .update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    socket.on('error', () => {});
    const entry = { url: req.url ?? '', socket, closedByPage: false };
    // The page's frames are masked; only the opcode of the first byte matters here.
    socket.on('data', (data: Buffer) => {
      if (data.length > 0 && (data[0]! & 0x0f) === 0x8) entry.closedByPage = true;
    });
    sockets.push(entry);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;

  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    sockets,
    sendText(socket, text) {
      const payload = Buffer.from(text, 'utf8');
      const header =
        payload.length < 126
          ? Buffer.from([0x81, payload.length])
          : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
      socket.write(Buffer.concat([header, payload]));
    },
    close() {
      for (const { socket } of sockets) socket.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
