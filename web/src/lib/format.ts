import { date_time_text, parse_backend_date } from "@/lib/dates";

const GB = 1073741824;
const MB = 1048576;

// Traffic arrives in bytes.
export function format_traffic(bytes: number): string {
  const gb = bytes / GB;
  if (gb >= 1) return `${gb.toFixed(2)} GB`;
  return `${(bytes / MB).toFixed(2)} MB`;
}

// Prices arrive in cents.
export function cents_to_yuan(cents: number): number {
  return cents / 100;
}

// Two decimals, halves rounded up; the epsilon keeps 1.005 from reading as 1.00499...
export function format_yuan(yuan: number): string {
  return `¥${(Math.round((yuan + Number.EPSILON) * 100) / 100).toFixed(2)}`;
}

export function format_cents(cents: number): string {
  return format_yuan(cents_to_yuan(cents));
}

// A backend date as local date and time (2025/03/04 05:06); a text that is no date is shown as
// it came.
export function format_date_time(value: unknown): string {
  const date = parse_backend_date(value);
  if (date) return date_time_text(date);
  return typeof value === "string" ? value : "";
}
