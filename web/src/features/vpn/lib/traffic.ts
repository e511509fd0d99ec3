import { dashed_date_text, parse_backend_date } from "@/lib/dates";
import type { UserInfo } from "@/api/types";

export interface TrafficBand {
  accent: string;
  gradient: string;
  label: string;
}

export function traffic_summary(user: UserInfo | null) {
  const total = user?.total_traffic ?? 0;
  const used = user?.used_traffic ?? 0;
  const remaining = Math.max(total - used, 0);
  const ratio = total > 0 ? used / total : 0;
  const percent = Math.round(Math.max(0, 1 - ratio) * 100);
  let band: TrafficBand;
  if (ratio >= 0.9) band = { accent: "#FF6B6B", gradient: "#FF6B6B, #FF8E8E", label: "流量紧张" };
  else if (ratio >= 0.7) band = { accent: "#FF9500", gradient: "#FF9500, #FFB347", label: "注意用量" };
  else band = { accent: "#4ECDC4", gradient: "#4ECDC4, #44D7B6", label: "流量充足" };
  return { total, used, remaining, percent, band };
}

export type ExpiryText = { key: string; values?: Record<string, string | number> };

const DAY = 86_400_000;
const HOUR = 3_600_000;
const MINUTE = 60_000;

export function expiry_text(expire_at: unknown, now: number): ExpiryText {
  const at = parse_backend_date(expire_at);
  if (!at) return { key: "account.expire.unknown" };
  const left = at.getTime() - now;
  if (left < 0) return { key: "account.expire.expired" };
  const days = Math.floor(left / DAY);
  if (days > 0) return { key: "account.expire.date", values: { date: dashed_date_text(at), days } };
  const hours = Math.floor(left / HOUR);
  if (hours > 0) return { key: "account.expire.today", values: { hours } };
  return { key: "account.expire.soon", values: { minutes: Math.floor(left / MINUTE) } };
}
