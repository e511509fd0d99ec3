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

// Local date and time with a four-digit year and two-digit fields, as 2025/03/04 05:06.
export function format_date_time(text: string): string {
  return new Date(text).toLocaleString("zh-CN", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  });
}
