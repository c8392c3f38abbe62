import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startLoopback, type Loopback } from '../test/loopback';
import { CommandError, EVENT_FN, SETTLE_FN, invokeRaw, type NativeCall } from './bridge';
import { RECONNECT_DELAYS_MS, listen } from './events';

declare const jsdom: { reconfigure(options: { url: string }): void };

describe('the window door', () => {
  let posted: NativeCall[];

  beforeEach(() => {
    posted = [];
    window.webkit = { messageHandlers: { merxel: { postMessage: (m: NativeCall) => posted.push(m) } } };
  });
  afterEach(() => {
    delete window.webkit;
  });

  it('posts {id, cmd, args} and settles each call by its id', async () => {
    const first = invokeRaw('list_shops', { accountId: 5 });
    const second = invokeRaw('auth_logout', {});
    expect(posted).toHaveLength(2);
    const [a, b] = posted as [NativeCall, NativeCall];
    expect(a).toMatchObject({ cmd: 'list_shops', args: { accountId: 5 } });
    expect(a.id).not.toBe(b.id);

    const settle = window[SETTLE_FN];
    if (!settle) throw new Error(`${SETTLE_FN} is not installed`);
    settle(b.id, false, { error: '平台认证失败: 会话已撤销', code: 'platform_auth' });
    settle(a.id, true, [{ id: 1, shop_name: '店' }]);
    // A second answer or an unknown id changes nothing.
    settle(a.id, false, 'late');
    settle(9999, true, null);

    await expect(first).resolves.toEqual([{ id: 1, shop_name: '店' }]);
    await expect(second).rejects.toBeInstanceOf(CommandError);
    await expect(second).rejects.toMatchObject({ message: '平台认证失败: 会话已撤销', code: 'platform_auth' });
  });

  it('delivers native events to listeners until they unlisten', () => {
    const got: unknown[] = [];
    const stop = listen('mx-frame-7', (payload) => got.push(payload));
    const deliver = window[EVENT_FN];
    if (!deliver) throw new Error(`${EVENT_FN} is not installed`);

    deliver('mx-frame-7', '/9j/AAA');
    deliver('mx-frame-8', 'other account');
    stop();
    deliver('mx-frame-7', 'after stop');
    expect(got).toEqual(['/9j/AAA']);
  });
});

describe('the serve-mode door', () => {
  let server: Loopback;

  beforeEach(async () => {
    server = await startLoopback((req, body, res) => {
      const auth = req.headers.authorization;
      if (auth !== 'Bearer c0ffee') {
        res
          .writeHead(401, { 'Content-Type': 'application/json' })
          .end(JSON.stringify({ error: 'missing or wrong token', code: 'serve.unauthorized' }));
      } else if (req.url === '/invoke/list_accounts') {
        res
          .writeHead(200, { 'Content-Type': 'application/json' })
          .end(JSON.stringify({ echo: JSON.parse(body) as unknown }));
      } else if (req.url === '/invoke/auth_logout') {
        res.writeHead(200).end('null');
      } else if (req.url === '/invoke/list_shops') {
        res
          .writeHead(400, { 'Content-Type': 'application/json' })
          .end(
            JSON.stringify({ error: 'invalid args `accountId` for command `list_shops`', code: 'command.bad_args' }),
          );
      } else {
        res.writeHead(502).end('<html>bad gateway</html>');
      }
    });
    jsdom.reconfigure({ url: `${server.origin}/#token=c0ffee` });
  });
  afterEach(async () => {
    await server.close();
  });

  it('posts the arguments as JSON with the token from the address', async () => {
    await expect(invokeRaw('list_accounts', { platformId: null })).resolves.toEqual({
      echo: { platformId: null },
    });
    await expect(invokeRaw('auth_logout', {})).resolves.toBeNull();
    const [req] = server.requests;
    expect(req?.method).toBe('POST');
    expect(req?.headers['content-type']).toBe('application/json');
  });

  it("rejects with the body's text and code, or the status when the body names none", async () => {
    await expect(invokeRaw('list_shops', { accountId: '5' })).rejects.toMatchObject({
      message: 'invalid args `accountId` for command `list_shops`',
      code: 'command.bad_args',
    });
    await expect(invokeRaw('nothing_here', {})).rejects.toMatchObject({ message: 'HTTP 502', code: 'http.502' });
    jsdom.reconfigure({ url: `${server.origin}/` });
    await expect(invokeRaw('auth_logout', {})).rejects.toMatchObject({
      message: 'missing or wrong token',
      code: 'serve.unauthorized',
    });
  });

  it('receives events over the socket and reconnects after the socket drops', async () => {
    const got: unknown[] = [];
    const stop = listen('mx-stream-error-3', (payload) => got.push(payload));

    await vi.waitFor(() => expect(server.sockets).toHaveLength(1));
    expect(server.sockets[0]?.url).toBe('/events?token=c0ffee');
    const first = server.sockets[0]!.socket;
    const ended = { error: '浏览器环境错误: CDP 连接已断开', code: 'browser' };
    first.send(JSON.stringify({ event: 'mx-stream-error-3', payload: ended }));
    first.send('not json');
    first.send(JSON.stringify({ event: 'mx-frame-3', payload: 'ignored' }));
    await vi.waitFor(() => expect(got).toEqual([ended]));

    first.terminate();
    await vi.waitFor(() => expect(server.sockets).toHaveLength(2), {
      timeout: (RECONNECT_DELAYS_MS[0] ?? 0) + 2000,
    });
    const again = { error: '浏览器环境错误: 没有可用的页面', code: 'browser.no_page' };
    server.sockets[1]!.socket.send(JSON.stringify({ event: 'mx-stream-error-3', payload: again }));
    await vi.waitFor(() => expect(got).toEqual([ended, again]));

    stop();
    await vi.waitFor(() => expect(server.sockets[1]!.closedByPage).toBe(true));
  });

  it('receives a frame as large as a screencast picture whole', async () => {
    // Larger than 64 KiB: the frame length takes the 64-bit form on the wire.
    const picture = '/9j/' + 'A'.repeat(300 * 1024);
    const got: unknown[] = [];
    const stop = listen('mx-frame-4', (payload) => got.push(payload));
    await vi.waitFor(() => expect(server.sockets).toHaveLength(1));
    server.sockets[0]!.socket.send(JSON.stringify({ event: 'mx-frame-4', payload: picture }));
    await vi.waitFor(() => expect(got).toHaveLength(1));
    expect(got[0]).toBe(picture);
    stop();
  });
});
