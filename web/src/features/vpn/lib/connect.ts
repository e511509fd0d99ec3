import type { NodeInfo, RegisterDeviceParams, SystemProxyReport, UserInfo } from "@/api/types";
import { latency_of, type SpeedMap } from "@/features/vpn/lib/speed";
import { parse_backend_date } from "@/lib/dates";
import { known_failure_key } from "@/lib/error-text";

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

// What the connection card says of a failure, and whether a new attempt is blocked: only the
// backend's refusals that no retry mends (an inactive account, no node) block it.
export type CardFailure = Translated & { blocks: boolean };

// A failed node fetch or connect, as the card says it: the backend's refusals, a node the tunnel
// did not reach, the road to the service by kind, else `fallback`.
export function node_failure(text: string, fallback: string): CardFailure {
  const refusal = node_error_key(text);
  if (refusal) return { key: refusal, blocks: refusal !== "errors.trafficExhausted" };
  if (text.includes('"code":"NODE_UNREACHABLE"')) return { key: "errors.nodeUnreachable", blocks: false };
  const road = known_failure_key(text);
  if (road) return { key: `common:${road}`, blocks: false };
  return { key: fallback, blocks: false };
}

// A failed connect: the card's reason and, where the reason alone does not say it, the line
// with the failure (a tunnel error stays whole there).
export function connect_failure(text: string): { node: CardFailure; line: Translated | null } {
  const node = node_failure(text, "errors.fetchNodeFailed");
  if (node.key !== "errors.fetchNodeFailed") return { node, line: null };
  return { node, line: { key: "errors.connectFailed", values: { error: text } } };
}

const DEFAULT_HTTP_PROXY = "127.0.0.1:8581";
const DEFAULT_SOCKS5_PROXY = "127.0.0.1:5080";

// What the user must hear of the system proxy after a connect or disconnect: nothing when it was
// set or put back; what to do by hand when no setting could be changed or the change failed.
export function system_proxy_notice(
  report: SystemProxyReport | null | undefined,
  after: "connect" | "disconnect",
): Translated | null {
  if (!report || typeof report !== "object") return null;
  const proxies = {
    http: report.http_proxy || DEFAULT_HTTP_PROXY,
    socks: report.socks5_proxy || DEFAULT_SOCKS5_PROXY,
  };
  const error = report.message ?? "";
  switch (report.state) {
    case "manual":
      return { key: "systemProxy.manual", values: proxies };
    case "failed":
      return after === "connect"
        ? { key: "systemProxy.failed", values: { ...proxies, error } }
        : { key: "systemProxy.restoreFailed", values: { error } };
    default:
      return null;
  }
}
