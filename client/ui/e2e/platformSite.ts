import { execFileSync } from 'node:child_process';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';

/**
 * A stand-in for a platform's web site on 127.0.0.1, for the environments' real browsers:
 * - "/login/index": the sign-in page; its button posts to "/login/submit", which sets a
 *   session cookie that outlives a browser restart and leads to the backend;
 * - "/backend/…": the backend (a title and a shop-name element) for a signed-in browser, the
 *   sign-in page otherwise. Its banner follows `setBanner` within a quarter second, so the
 *   test can change what the page shows while the browser runs.
 */
export interface PlatformSite {
  origin: string;
  loginUrl: string;
  homeUrl: string;
  setBanner(text: string, color: string): void;
  close(): Promise<void>;
}

export const FIXTURE_SHOP_NAME = '测试小店';

const html = (title: string, body: string) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body style="margin:0">${body}</body></html>`;

const LOGIN_PAGE = html(
  '登录 - 测试平台',
  `<form method="post" action="/login/submit" style="padding:40px"><button id="signin" style="font-size:24px">登录</button></form>`,
);

const BACKEND_PAGE = html(
  '店铺后台',
  `<header style="padding:16px;font-size:20px"><span class="shop-name">${FIXTURE_SHOP_NAME}</span></header>
<nav>首页 订单 商品</nav>
<div id="banner" style="height:600px;font-size:96px;color:#fff"></div>
<script>
  const banner = document.getElementById('banner');
  async function follow() {
    try {
      const state = await (await fetch('/backend/banner.json', { cache: 'no-store' })).json();
      banner.textContent = state.text;
      banner.style.background = state.color;
    } catch (e) {}
    setTimeout(follow, 250);
  }
  follow();
</script>`,
);

export async function startPlatformSite(): Promise<PlatformSite> {
  let banner = { text: '画面一', color: '#2f4e80' };
  const signedIn = (req: IncomingMessage) => /(?:^|;\s*)mx_session=ok(?:;|$)/.test(req.headers.cookie ?? '');

  const server = createServer((req, res: ServerResponse) => {
    const path = (req.url ?? '/').split('?')[0] ?? '/';
    const send = (status: number, type: string, body: string, headers: Record<string, string> = {}) =>
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers }).end(body);
    const redirect = (to: string, headers: Record<string, string> = {}) =>
      res.writeHead(302, { Location: to, 'Cache-Control': 'no-store', ...headers }).end();

    if (path === '/login/index') return send(200, 'text/html; charset=utf-8', LOGIN_PAGE);
    if (path === '/login/submit') {
      return redirect('/backend/home', { 'Set-Cookie': 'mx_session=ok; Max-Age=86400; Path=/; HttpOnly' });
    }
    if (path === '/backend/banner.json') return send(200, 'application/json', JSON.stringify(banner));
    if (path.startsWith('/backend/')) {
      return signedIn(req) ? send(200, 'text/html; charset=utf-8', BACKEND_PAGE) : redirect('/login/index');
    }
    return send(404, 'text/plain', 'not here');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;

  return {
    origin,
    loginUrl: `${origin}/login/index`,
    homeUrl: `${origin}/backend/home`,
    setBanner(text, color) {
      banner = { text, color };
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

export interface FixturePlatform {
  id: number;
  code: string;
  name: string;
}

const sqlText = (text: string) => `'${text.replaceAll("'", "''")}'`;

/**
 * Adds the site as a platform row of the application's database. The application keeps a
 * non-empty platform table as it is and reads it on every listing, so the row shows up
 * while it runs (the database is in WAL mode; the busy time-out covers a concurrent write).
 */
export function registerPlatform(
  dataDir: string,
  site: Pick<PlatformSite, 'origin' | 'loginUrl' | 'homeUrl'>,
  platform: FixturePlatform,
): void {
  const values = [
    String(platform.id),
    '0',
    sqlText(platform.code),
    sqlText(platform.name),
    sqlText('domestic'),
    sqlText('shop'),
    sqlText(site.origin),
    sqlText(site.loginUrl),
    sqlText(site.homeUrl),
    '1',
  ].join(', ');
  execFileSync(
    'sqlite3',
    [
      '-cmd',
      '.timeout 5000',
      join(dataDir, 'merxel.db'),
      'INSERT INTO platforms (id, tenant_id, code, name, region, kind, site_url, login_url, home_url, ' +
        `max_concurrency) VALUES (${values});`,
    ],
    { stdio: ['ignore', 'pipe', 'pipe'], timeout: 10_000 },
  );
}
