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

export function format_yuan(yuan: number): string {
  return `¥${yuan.toFixed(2)}`;
}

export function format_cents(cents: number): string {
  return format_yuan(cents_to_yuan(cents));
}
