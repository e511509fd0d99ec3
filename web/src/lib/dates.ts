// The backend's dates, read by our own code so that every engine agrees:
//   "YYYY-MM-DD HH:MM[:SS[.fff]]", the same with "T", each optionally followed by "Z" or an
//   offset ±HH[:MM]; "YYYY-MM-DD"; Unix seconds or milliseconds as a number or a digit text.
// Time-zone rule: a text without a zone is the user's local time (the time the backend shows
// its users), as the engines read an ISO date-time without a zone; a date alone is local
// midnight. A number below 10^11 counts as seconds (10^11 s lies in the year 5138), otherwise
// as milliseconds. Anything else, or a field out of range, is no date.

const FORM = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}(?::?\d{2})?)?)?$/;
const SECONDS_BELOW = 1e11;

function days_in_month(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

export function parse_backend_date(value: unknown): Date | null {
  if (typeof value === "number") return Number.isFinite(value) ? from_epoch(value) : null;
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (/^\d+$/.test(text)) return from_epoch(Number(text));
  const m = FORM.exec(text);
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const [hour, minute, second] = [Number(m[4] ?? 0), Number(m[5] ?? 0), Number(m[6] ?? 0)];
  const ms = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  const zone = m[8];
  if (zone === undefined) {
    const local = new Date(year, month - 1, day, hour, minute, second, ms);
    local.setFullYear(year); // years below 100 would otherwise map to 19xx
    return local;
  }
  let offset_minutes = 0;
  if (zone !== "Z") {
    const digits = zone.slice(1).replace(":", "");
    const hours = Number(digits.slice(0, 2));
    const minutes = digits.length > 2 ? Number(digits.slice(2)) : 0;
    if (hours > 23 || minutes > 59) return null;
    offset_minutes = (zone[0] === "-" ? -1 : 1) * (hours * 60 + minutes);
  }
  const utc = Date.UTC(year, month - 1, day, hour, minute, second, ms) - offset_minutes * 60_000;
  return new Date(utc);
}

function from_epoch(n: number): Date | null {
  const date = new Date(Math.abs(n) < SECONDS_BELOW ? n * 1000 : n);
  return Number.isNaN(date.getTime()) ? null : date;
}

const pad = (n: number) => String(n).padStart(2, "0");

// Local date and time as the Chinese numeric form shows it: 2025/03/04 05:06.
export function date_time_text(date: Date): string {
  return `${date.getFullYear()}/${pad(date.getMonth() + 1)}/${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// Local date without padding, as 2025/3/4.
export function short_date_text(date: Date): string {
  return `${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()}`;
}

// Local date with padded fields joined by "-", as 2025-03-04.
export function dashed_date_text(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}
