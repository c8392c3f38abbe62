import { describe, expect, it } from 'vitest';
import type { ProxyInput } from '../../api';
import { applyProxyLines, parseProxyLines, parseProxyUrl } from './proxyBatch';

describe('a batch line', () => {
  it.each<[string, ProxyInput]>([
    ['http://203.0.113.7:3128', { scheme: 'http', host: '203.0.113.7', port: 3128, username: null, password: null }],
    [
      'https://alice:s3cret@proxy.example:443',
      { scheme: 'https', host: 'proxy.example', port: 443, username: 'alice', password: 's3cret' },
    ],
    // The last "@" ends the credentials, and percent escapes are undone.
    [
      'HTTP://bob:p@ss%3Aw0rd@10.0.0.1:8080/',
      { scheme: 'http', host: '10.0.0.1', port: 8080, username: 'bob', password: 'p@ss:w0rd' },
    ],
    [
      'http://[2001:db8::1]:3128',
      { scheme: 'http', host: '[2001:db8::1]', port: 3128, username: null, password: null },
    ],
    ['socks5://198.51.100.20:1080', { scheme: 'socks5', host: '198.51.100.20', port: 1080 }],
    // Credentials on SOCKS5 are sent, so the native side refuses them in its own words.
    [
      'socks5://u:p@198.51.100.20:1080',
      { scheme: 'socks5', host: '198.51.100.20', port: 1080, username: 'u', password: 'p' },
    ],
    // The range of the port is the native side's to judge.
    ['http://h.example:70000', { scheme: 'http', host: 'h.example', port: 70000, username: null, password: null }],
  ])('reads %s', (line, expected) => {
    expect(parseProxyUrl(line)).toEqual(expected);
  });

  it.each([
    ['203.0.113.7:3128', '应为'],
    ['ftp://203.0.113.7:21', '不支持的协议 ftp'],
    ['http://203.0.113.7', '缺少地址或端口'],
    ['http://:3128', '缺少地址或端口'],
    ['http://h.example:31x8', '缺少地址或端口'],
    ['http://a:%E0%A4%A@h.example:1', '% 编码有误'],
  ])('refuses %s', (line, words) => {
    const parsed = parseProxyUrl(line);
    expect(typeof parsed).toBe('string');
    expect(parsed).toContain(words);
  });

  it('keeps the line numbers of the text, skipping blank lines', () => {
    const lines = parseProxyLines('http://a.example:1\n\n  \r\nnot a proxy\nsocks5://b.example:2\n');
    expect(lines.map((l) => [l.line, 'error' in l])).toEqual([
      [1, false],
      [4, true],
      [5, false],
    ]);
  });
});

describe('applying a batch', () => {
  const accounts = [
    { id: 1, label: '一号' },
    { id: 2, label: '二号' },
    { id: 3, label: '三号' },
  ];

  it('gives each account its line in order, stores nothing for a bad line and goes on after it', async () => {
    const stored: [number, ProxyInput][] = [];
    const set = async (id: number, proxy: ProxyInput) => {
      if (proxy.host === 'bad host') throw '代理或出口错误: 代理地址不合法';
      stored.push([id, proxy]);
    };
    const lines = parseProxyLines('http://a.example:1\nnonsense\nhttp://bad host:3\nsocks5://d.example:4');
    const results = await applyProxyLines(lines, accounts, set, String);
    expect(stored.map(([id, p]) => [id, p.host])).toEqual([[1, 'a.example']]);
    expect(results.map((r) => [r.line, r.accountId, r.ok])).toEqual([
      [1, 1, true],
      [2, 2, false],
      [3, 3, false],
      [4, null, false],
    ]);
    expect(results[2]?.text).toBe('代理或出口错误: 代理地址不合法');
    expect(results[3]?.text).toContain('没有对应的账号');
  });
});
