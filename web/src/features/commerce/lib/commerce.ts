import type { Package } from "@/api/types";
import { PACKAGE_TYPE } from "@/lib/constants";

export const is_traffic_package = (entry: Package) => entry.packageType === PACKAGE_TYPE.TRAFFIC;

// The list card drops a zero cents part: 2000 → ¥20, 1990 → ¥19.90.
export function card_price(cents: number): string {
  const yuan = cents / 100;
  const whole = Math.floor(yuan);
  const fraction = Math.round((yuan - whole) * 100);
  return fraction > 0 ? `¥${whole}.${String(fraction).padStart(2, "0")}` : `¥${whole}`;
}

export function package_traffic_text(bytes: number): string {
  if (bytes === 0) return "不限流量";
  const gib = bytes / 1024 ** 3;
  if (gib >= 1) return `${Math.round(gib)} GB`;
  return `${Math.round(bytes / 1024 ** 2)} MB`;
}

export function validity_text(days: number): string {
  if (days >= 365) return `${Math.floor(days / 365)} 年`;
  if (days >= 30) return `${Math.floor(days / 30)} 个月`;
  return `${days} 天`;
}

// The cheapest but one, so the card in the middle of the range stands out.
export function recommended_package(list: Package[]): Package | null {
  if (list.length === 0) return null;
  const sorted = [...list].sort((a, b) => a.price - b.price);
  return sorted.length >= 2 ? sorted[1] : sorted[0];
}

export function order_snapshot(entry: Package): string {
  return JSON.stringify({
    package_id: String(entry.id),
    package_name: entry.name,
    traffic_size: entry.traffic,
    valid_days: entry.validDays,
    price: entry.price,
  });
}

export function payment_amounts(price_cents: number, discount_yuan: number) {
  const original = price_cents / 100;
  const final = Math.max(0, original - discount_yuan);
  return { original, discount: discount_yuan, final, free: final === 0 };
}

export function to_package(raw: Record<string, unknown>): Package {
  return {
    id: raw.id as Package["id"],
    name: String(raw.name ?? ""),
    comment: typeof raw.comment === "string" ? raw.comment : "",
    price: Number(raw.price ?? 0),
    traffic: Number(raw.traffic ?? 0),
    validDays: Number(raw.validDays ?? 0),
    packageType: Number(raw.packageType ?? 0),
    maxPurchase: Number(raw.maxPurchase ?? 0),
  };
}

export type PayType = "alipay" | "wxpay";

// Which way a payment goes on from the enabled platforms: motionpay asks for a pay type,
// stripe goes straight to its checkout.
export function platform_route(platforms: unknown): "pay_type" | "stripe" | "none" {
  if (!Array.isArray(platforms) || platforms.length === 0) return "none";
  const has = (name: string) => platforms.some((p) => (p as { platform?: unknown } | null)?.platform === name);
  if (has("motionpay")) return "pay_type";
  if (has("stripe")) return "stripe";
  return "none";
}

export type CheckoutStep =
  | { kind: "qr"; content: string; pay_type: PayType }
  | { kind: "open"; url: string; poll: boolean }
  | { kind: "fail"; message: string }
  | { kind: "none" };

// What a checkout answer asks the page to do next.
export function checkout_step(result: Record<string, unknown> | null | undefined, pay_type?: PayType): CheckoutStep {
  const text = (key: string) => (typeof result?.[key] === "string" ? (result[key] as string) : "");
  const platform = result?.payment_platform;
  if (platform === "motionpay") {
    if (text("qrcode")) return { kind: "qr", content: text("qrcode"), pay_type: pay_type ?? "alipay" };
    if (text("pay_url")) return { kind: "open", url: text("pay_url"), poll: true };
    return { kind: "fail", message: "未获取到支付信息" };
  }
  if (platform === "stripe") {
    if (text("session_url")) return { kind: "open", url: text("session_url"), poll: false };
    return { kind: "fail", message: "未获取到支付链接" };
  }
  return { kind: "none" };
}
