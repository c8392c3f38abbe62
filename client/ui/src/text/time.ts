// The page's one clock: zh-CN, 24-hour, whatever the machine's own locale.

const CLOCK = new Intl.DateTimeFormat('zh-CN', {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

const DATE_TIME = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

/** Hours, minutes and seconds of a local instant, e.g. "15:04:05". */
export const formatClock = (at: Date): string => CLOCK.format(at);

// The store writes local wall-clock text ("2024-01-05 09:30:07"); token instants are RFC 3339.
const STORED_LOCAL = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})$/;

function parseInstant(value: string): Date | null {
  const local = STORED_LOCAL.exec(value);
  const date = local
    ? new Date(+local[1]!, +local[2]! - 1, +local[3]!, +local[4]!, +local[5]!, +local[6]!)
    : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

/**
 * A stored time for people: "—" when absent, the text unchanged when it is not a date,
 * else the local date and time, e.g. "2031/05/06 15:08:09".
 */
export function formatDateTime(value: string | null | undefined): string {
  if (!value) return '—';
  const date = parseInstant(value);
  return date ? DATE_TIME.format(date) : value;
}
