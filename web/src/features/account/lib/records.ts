import { failure_text_zh } from "@/lib/error-text";

// The page's forms of the after-sales lists; each member falls through to the next choice
// when absent or empty.
const pick = (...values: unknown[]) => values.find((v) => v !== undefined && v !== null && v !== "");

export interface OrderEntry {
  id: string;
  order_number: string;
  package_name: string;
  paid_amount: number;
  status: string;
  platform: string;
  created_at: string;
}

export function to_order(raw: Record<string, unknown>, now = new Date().toISOString()): OrderEntry {
  const snapshot = raw.order_snapshot;
  const snapshot_name =
    snapshot && typeof snapshot === "object" && !Array.isArray(snapshot)
      ? (snapshot as Record<string, unknown>).package_name
      : undefined;
  return {
    id: String(pick(raw.id, raw.payment_order_id) ?? ""),
    order_number: String(pick(raw.order_id, raw.payment_order_id) ?? ""),
    package_name: String(pick(raw.package_name, snapshot_name) ?? "套餐"),
    paid_amount: Number(raw.paid_amount ?? 0),
    status: String(pick(raw.status) ?? "pending"),
    platform: String(pick(raw.payment_platform) ?? ""),
    created_at: String(pick(raw.created_at) ?? now),
  };
}

export interface InvitedUser {
  id: string;
  email: string;
  active: boolean;
  created_at: string;
}

export function to_invited_user(raw: Record<string, unknown>, now = new Date().toISOString()): InvitedUser {
  return {
    id: String(pick(raw.id, raw.user_id) ?? ""),
    email: String(pick(raw.email) ?? ""),
    active: raw.is_active === true,
    created_at: String(pick(raw.created_at) ?? now),
  };
}

export interface FeedbackEntry {
  id: string;
  content: string;
  status: string;
  platform: string;
  attachments: string[];
  reply: string | null;
  created_at: string;
}

export function to_feedback(raw: Record<string, unknown>, now = new Date().toISOString()): FeedbackEntry {
  return {
    id: String(pick(raw.id, raw.feedback_id) ?? ""),
    content: String(pick(raw.content) ?? ""),
    status: String(pick(raw.status) ?? "pending"),
    platform: String(pick(raw.platform) ?? "unknown"),
    attachments: Array.isArray(raw.attachments) ? raw.attachments.map(String) : [],
    reply: (pick(raw.admin_note, raw.reply) as string | undefined) ?? null,
    created_at: String(pick(raw.created_at) ?? now),
  };
}

export function feedback_list(result: Record<string, unknown> | null | undefined): Record<string, unknown>[] {
  const list = result?.feedbacks ?? result?.list;
  return Array.isArray(list) ? list : [];
}

export const ORDER_STATUSES: Record<string, { label: string; colour: string }> = {
  pending: { label: "待支付", colour: "#F59E0B" },
  paying: { label: "支付中", colour: "#3B82F6" },
  completed: { label: "已完成", colour: "#10B981" },
  cancelled: { label: "已取消", colour: "#EF4444" },
};

export const FEEDBACK_STATUSES: Record<string, { label: string; colour: string }> = {
  pending: { label: "待解决", colour: "#F59E0B" },
  resolved: { label: "已解决", colour: "#10B981" },
};

export function status_look(table: Record<string, { label: string; colour: string }>, value: string) {
  return table[value] ?? { label: value, colour: "#9CA3AF" };
}

const FEEDBACK_PLATFORMS: Record<string, string> = { windows: "Windows", macos: "macOS", ios: "iOS", android: "Android" };
export const feedback_platform_label = (value: string) => FEEDBACK_PLATFORMS[value] ?? value;

const PAY_PLATFORMS: Record<string, string> = { motionpay: "MotionPay", stripe: "Stripe" };
export const pay_platform_label = (value: string) => PAY_PLATFORMS[value] ?? value.toUpperCase();

export function mask_email(email: string): string {
  const at = email.indexOf("@");
  if (at < 0) return email;
  const local = email.slice(0, at);
  const rest = email.slice(at + 1);
  const second = rest.indexOf("@");
  const domain = second < 0 ? rest : rest.slice(0, second);
  if (!domain) return email;
  const kept = local.length > 3 ? local.slice(0, 3) : local.slice(0, 1);
  return `${kept}***@${domain}`;
}

export const avatar_letter = (email: string) => (email ? email[0].toUpperCase() : "?");

export function feedback_platform(ua: string): string {
  const lower = ua.toLowerCase();
  if (lower.includes("win")) return "windows";
  if (lower.includes("mac")) return "mac";
  if (lower.includes("linux")) return "linux";
  return "unknown";
}

// The backend's own refusal, else the page's words for the failure.
export function channel_error_text(failure: string): string {
  if (!failure) return "绑定失败，请检查邀请码是否正确";
  return failure_text_zh(failure);
}
