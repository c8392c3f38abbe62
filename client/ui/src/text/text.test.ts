import { describe, expect, it } from 'vitest';
import { maskHint } from './mask';
import { formatClock, formatDateTime } from './time';

describe('the login hint mask', () => {
  it.each([
    ['13800000000', '138****0000'],
    ['138 0000 0000', '138****0000'],
    ['+86 138-0000-1234', '861****1234'],
    ['alice@example.com', 'a***@example.com'],
    ['张@example.cn', '张***@example.cn'],
    ['shopowner', 's***r'],
    ['王小明', '王***明'],
    ['ab', 'a***b'],
    ['x', '*'],
    ['12345', '1***5'],
    ['@handle', '@***e'],
    ['  ', ''],
  ])('masks %j as %j', (hint, shown) => {
    expect(maskHint(hint)).toBe(shown);
  });
});

describe('the page clock', () => {
  it('shows 24-hour local time', () => {
    expect(formatClock(new Date(2031, 4, 6, 15, 4, 5))).toBe('15:04:05');
    expect(formatClock(new Date(2031, 4, 6, 0, 0, 9))).toBe('00:00:09');
  });

  it.each([
    [undefined, '—'],
    [null, '—'],
    ['', '—'],
    ['next tuesday-ish', 'next tuesday-ish'],
    // stored local wall-clock text is read as local time
    ['2024-01-05 21:30:07', '2024/01/05 21:30:07'],
  ])('formats %j as %j', (value, shown) => {
    expect(formatDateTime(value)).toBe(shown);
  });

  it('shows an RFC 3339 instant in local time', () => {
    const local = new Date(Date.UTC(2031, 4, 6, 7, 8, 9));
    const pad = (n: number) => String(n).padStart(2, '0');
    const expected = `${local.getFullYear()}/${pad(local.getMonth() + 1)}/${pad(local.getDate())} ${pad(local.getHours())}:${pad(local.getMinutes())}:${pad(local.getSeconds())}`;
    expect(formatDateTime('2031-05-06T07:08:09+00:00')).toBe(expected);
  });
});
