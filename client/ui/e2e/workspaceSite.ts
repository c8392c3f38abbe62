import { createServer, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

/**
 * A platform page to work in, on 127.0.0.1, open without signing in: a text field in a form,
 * a slider, a menu that opens on hover, a <select>, a box that scrolls sideways and a text to
 * copy. Whatever the page sees a person do it reports to the site, which keeps it in `seen`;
 * the form's submission is `submitted`.
 */
export interface WorkspaceSite {
  origin: string;
  deskUrl: string;
  seen: { what: string; value: string }[];
  submitted: string[];
  close(): Promise<void>;
}

export const TO_COPY = '复制这段文字';

/** Where the page's parts are, in its CSS pixels. */
export const DESK = {
  field: { x: 170, y: 35 },
  sliderFrom: { x: 24, y: 90 },
  sliderTo: { x: 430, y: 90 },
  menu: { x: 80, y: 145 },
  select: { x: 100, y: 195 },
  wide: { x: 300, y: 290 },
  notes: { x: 200, y: 420 },
  blank: { x: 700, y: 500 },
} as const;

const DESK_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>工作台</title>
<style>
  body { margin: 0; font: 16px sans-serif; }
  .at { position: absolute; left: 20px; }
  #submenu { display: none; }
  #menu:hover + #submenu { display: block; }
</style></head><body>
<form action="/work/submit" method="get"><input id="name" name="name" class="at" autocomplete="off"
  style="top: 20px; width: 300px; height: 30px; font-size: 18px"></form>
<input id="slider" type="range" min="0" max="100" value="0" class="at" style="top: 80px; width: 420px; margin: 0">
<div id="menu" class="at" style="top: 130px; width: 120px; height: 30px; background: #ddd">菜单</div>
<div id="submenu" class="at" style="top: 160px; left: 160px">子菜单</div>
<select id="city" class="at" style="top: 180px; width: 200px; height: 30px">
  <option>上海</option><option disabled>北京</option><option>杭州</option></select>
<div id="wide" class="at" style="top: 230px; width: 600px; height: 120px; overflow-x: auto; overflow-y: hidden">
  <div style="width: 3000px; height: 100px; background: linear-gradient(to right, #fcc, #ccf)"></div></div>
<textarea id="notes" class="at" style="top: 380px; width: 400px; height: 80px">${TO_COPY}</textarea>
<script>
  const report = (what, value) =>
    fetch('/work/seen', { method: 'POST', body: JSON.stringify({ what, value: String(value) }) });
  const slider = document.getElementById('slider');
  slider.addEventListener('change', () => report('slider', slider.value));
  document.getElementById('menu').addEventListener('mouseenter', () => report('hover', 'menu'));
  const city = document.getElementById('city');
  city.addEventListener('change', () => report('city', city.value));
  document.addEventListener('contextmenu', () => report('contextmenu', ''));
  const wide = document.getElementById('wide');
  wide.addEventListener('scroll', () => report('wide', wide.scrollLeft));
  const notes = document.getElementById('notes');
  notes.addEventListener('paste', (e) => report('paste', e.clipboardData.getData('text/plain')));
  notes.addEventListener('input', () => report('notes', notes.value));
  report('load', location.pathname);
</script></body></html>`;

export async function startWorkspaceSite(): Promise<WorkspaceSite> {
  const seen: { what: string; value: string }[] = [];
  const submitted: string[] = [];
  const server = createServer((req, res: ServerResponse) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const send = (status: number, type: string, body: string) =>
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    if (url.pathname === '/work/desk') return send(200, 'text/html; charset=utf-8', DESK_PAGE);
    if (url.pathname === '/work/submit') {
      submitted.push(url.searchParams.get('name') ?? '');
      return res.writeHead(302, { Location: '/work/desk', 'Cache-Control': 'no-store' }).end();
    }
    if (url.pathname === '/work/seen' && req.method === 'POST') {
      let body = '';
      req.on('data', (chunk: Buffer) => (body += chunk.toString('utf8')));
      req.on('end', () => {
        try {
          seen.push(JSON.parse(body) as { what: string; value: string });
        } catch {
          // not a report of the page's
        }
        send(204, 'text/plain', '');
      });
      return;
    }
    return send(404, 'text/plain', 'not here');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    origin,
    deskUrl: `${origin}/work/desk`,
    seen,
    submitted,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
