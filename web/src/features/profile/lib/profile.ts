import { format_date_time } from "@/lib/format";
import { parse_backend_date, short_date_text } from "@/lib/dates";
import type { UserInfo } from "@/api/types";

// The e-mail domain the backend gives guest accounts (a build setting).
export const GUEST_EMAIL_DOMAIN: string = import.meta.env.VITE_GUEST_EMAIL_DOMAIN ?? "guest.quorvane.net";

export function is_guest_email(email: string | null | undefined, domain = GUEST_EMAIL_DOMAIN): boolean {
  return !!email && email.toLowerCase().endsWith(`@${domain.toLowerCase()}`);
}

export function usage_percent(user: UserInfo | null): number {
  if (!user || !user.total_traffic) return 0;
  return Math.min(100, ((user.used_traffic ?? 0) / user.total_traffic) * 100);
}

export function usage_colour(percent: number): string {
  if (percent >= 90) return "#FF6B6B";
  if (percent >= 70) return "#FFE66D";
  return "#4ECDC4";
}

const DAY = 86_400_000;
const HOUR = 3_600_000;

export function profile_expiry_text(expire_at: unknown, now: number): string {
  const at = parse_backend_date(expire_at);
  if (!at) return "未知";
  const left = at.getTime() - now;
  if (left < 0) return "已过期";
  const days = Math.floor(left / DAY);
  if (days > 30) return short_date_text(at);
  if (days > 0) return `剩余 ${days} 天`;
  const hours = Math.floor(left / HOUR);
  if (hours > 0) return `剩余 ${hours} 小时`;
  return "即将过期";
}

export function date_time_text(text: string | null | undefined): string {
  return text ? format_date_time(text) : "N/A";
}
