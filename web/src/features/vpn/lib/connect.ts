import type { NodeInfo, RegisterDeviceParams, UserInfo } from "@/api/types";
import { latency_of, type SpeedMap } from "@/features/vpn/lib/speed";
import { parse_backend_date } from "@/lib/dates";

// The three backend refusals the page names; everything else keeps the caller's text.
export function node_error_key(failure: string): string | null {
  if (failure.includes("user_inactive")) return "errors.userInactive";
  if (failure.includes("traffic_exhausted")) return "errors.trafficExhausted";
  if (failure.includes("agent_group_not_found")) return "errors.noNode";
  return null;
}

export function platform_from_user_agent(ua: string): string {
  const lower = ua.toLowerCase();
  if (lower.includes("win32")) return "windows";
  if (lower.includes("mac")) return "macos";
  if (lower.includes("linux")) return "linux";
  if (lower.includes("android")) return "android";
  if (lower.includes("iphone") || lower.includes("ipad")) return "ios";
  return "windows";
}

const WINDOWS_MODELS: [string, string, string][] = [
  ["Windows NT 10", "Windows 10/11", "10"],
  ["Windows NT 6.3", "Windows 8.1", "8.1"],
  ["Windows NT 6.2", "Windows 8", "8"],
  ["Windows NT 6.1", "Windows 7", "7"],
];

export function device_registration(ua: string, device_id: string, app_version: string): RegisterDeviceParams {
  let os = "Windows";
  let device_model = "Unknown";
  if (ua.includes("Win")) {
    device_model = WINDOWS_MODELS.find(([marker]) => ua.includes(marker))?.[1] ?? "Windows";
  } else if (ua.includes("Mac")) {
    os = "macOS";
    device_model = ua.includes("MacBook") ? "MacBook" : ua.includes("iMac") ? "iMac" : "Mac";
  }
  let os_version: string | undefined;
  const nt = /Windows NT ([\d.]+)/.exec(ua);
  const mac = /Mac OS X ([\d_]+)/.exec(ua);
  if (nt) {
    const names: Record<string, string> = { "10.0": "10", "6.3": "8.1", "6.2": "8", "6.1": "7" };
    os_version = names[nt[1]] ?? nt[1];
  } else if (mac) {
    os_version = mac[1].replace(/_/g, ".");
  }
  return { os, device_id, os_version, device_model, app_version, is_emulator: false };
}

// An expiry that does not read as a date does not stop a connect.
export function is_expired(user: UserInfo, now: number): boolean {
  const at = parse_backend_date(user.expire_at);
  return at !== null && at.getTime() < now;
}

export function remaining_traffic(user: UserInfo): number {
  if (typeof user.remaining_traffic === "number") return user.remaining_traffic;
  return (user.total_traffic ?? 0) - (user.used_traffic ?? 0);
}

export function connect_params(node: NodeInfo, user: UserInfo, smart_mode: "smart1" | "smart2") {
  return {
    domain: node.domain,
    port: String(node.port),
    group_name: node.group_name,
    agent_protocol: node.agent_protocol,
    user_token: user.token,
    smart_mode,
    extra: node.extra ?? null,
    speed_limit: user.speed_limit || 0,
  };
}

export function node_matches_address(node: NodeInfo, address: string): boolean {
  return `${node.domain}:${node.port}` === address || node.domain === address;
}

export function node_event(node: NodeInfo) {
  return { group_id: node.group_id, group_name: node.group_name, area: node.area, protocol: node.agent_protocol };
}

// The analytics data of a connect that goes to the smart match.
export function smart_match_event(list: NodeInfo[], results: SpeedMap, chosen: NodeInfo, latency: number | null) {
  const tested = (n: NodeInfo) => latency_of(results[n.group_id]);
  const success = list.filter((n) => tested(n) !== undefined).length;
  return {
    total: list.length,
    success,
    failed: list.length - success,
    nodes: list.map((n) => ({ ...node_event(n), success: tested(n) !== undefined, delay: tested(n) ?? null })),
    selected: { ...node_event(chosen), delay: latency },
  };
}

export type Translated = { key: string; values?: Record<string, string> };

// A failed connect: the card's node error and the tab's error line.
// `readable` gives the page's own words for a known failure of the road to the backend.
export function connect_failure(text: string, readable: (text: string) => string | null = () => null): { node: Translated; line: Translated } {
  const key = node_error_key(text);
  if (key) return { node: { key }, line: { key } };
  return { node: { key: "errors.fetchNodeFailed" }, line: { key: "errors.connectFailed", values: { error: readable(text) ?? text } } };
}
