// Date and time texts of the views (zh-CN). An invalid input gives the empty
// text unless a format says otherwise.

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const monthDay = new Intl.DateTimeFormat('zh-CN', { month: 'short', day: 'numeric' });
const fullFormat = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: 'numeric',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});
const dayFormat = new Intl.DateTimeFormat('zh-CN', { month: 'short', day: 'numeric', weekday: 'short' });
const momentFormat = new Intl.DateTimeFormat('zh-CN', {
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

const validMs = (ms: unknown): ms is number => typeof ms === 'number' && Number.isFinite(ms) && !Number.isNaN(new Date(ms).getTime());

/** "刚刚", "{n} 分钟前", "{n} 小时前", "昨天", "{n} 天前", else the short month and day. */
export function relativeTime(ms: number, now: number = Date.now()): string {
  if (!validMs(ms)) return '';
  const elapsed = Math.max(0, now - ms);
  if (elapsed < MINUTE) return '刚刚';
  if (elapsed < HOUR) return `${Math.floor(elapsed / MINUTE)} 分钟前`;
  if (elapsed < DAY) return `${Math.floor(elapsed / HOUR)} 小时前`;
  if (elapsed < 2 * DAY) return '昨天';
  if (elapsed < 30 * DAY) return `${Math.floor(elapsed / DAY)} 天前`;
  return monthDay.format(ms);
}

/** The locale's date and time, 24-hour clock. */
export function fullTime(ms: number): string {
  return validMs(ms) ? fullFormat.format(ms) : '';
}

const DAY_TEXT = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A calendar date "YYYY-MM-DD" as short month, day and weekday; an invalid day is given back unchanged. */
export function dayLabel(day: string): string {
  const match = DAY_TEXT.exec(day);
  if (!match) return day;
  const [year, month, date] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const at = new Date(year, month - 1, date, 12, 0, 0);
  if (at.getFullYear() !== year || at.getMonth() !== month - 1 || at.getDate() !== date) return day;
  return dayFormat.format(at);
}

/** Short month, day, hour and minute; an invalid input is given back unchanged. */
export function momentLabel(value: number | string): string {
  const at = typeof value === 'number' ? new Date(value) : new Date(value);
  if (Number.isNaN(at.getTime())) return String(value);
  return momentFormat.format(at);
}

/** The first six characters of a task ID, "no-id" without one. */
export function shortId(id: string | null | undefined): string {
  return typeof id === 'string' && id.length > 0 ? id.slice(0, 6) : 'no-id';
}

/** The last eight characters of a longer text. */
export function tail(text: string): string {
  return text.length > 8 ? text.slice(-8) : text;
}
