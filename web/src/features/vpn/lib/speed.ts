import type { NodeInfo } from "@/api/types";
import { log } from "@/lib/log";

export type Quality = "excellent" | "good" | "fair" | "poor";
export type SpeedResult = { latency: number; quality: Quality } | { error: string };
export type SpeedMap = Record<string, SpeedResult>;

export const SPEED_FAILED = "测速失败";
const TEST_TIMEOUT_SECONDS = 10;

// How long a latency result is trusted for choosing a node: a node may die after its test.
export const RESULT_MAX_AGE_MS = 2 * 60 * 1000;

export function is_fresh(tested_at: number | undefined, now: number): boolean {
  return tested_at !== undefined && now - tested_at >= 0 && now - tested_at <= RESULT_MAX_AGE_MS;
}

// The address of the core's fastest stored result, when it is recent enough to trust.
export function fresh_fastest_address(answer: unknown, now: number): string | null {
  const result = (answer as { data?: { result?: { server_addr?: unknown; test_time?: unknown } | null } | null } | null)
    ?.data?.result;
  const address = result?.server_addr;
  if (typeof address !== "string" || !address) return null;
  return typeof result?.test_time === "number" && is_fresh(result.test_time, now) ? address : null;
}

export function quality_of(latency: number): Quality {
  if (latency <= 80) return "excellent";
  if (latency <= 150) return "good";
  if (latency <= 250) return "fair";
  return "poor";
}

// The core times a whole request through a fresh tunnel; a quarter of that reads as latency.
export function latency_from_delay(delay: number): number {
  return Math.floor(delay / 4 + 0.5);
}

export interface SpeedTestEntry {
  id: string;
  server_addr: string;
  token: string;
  encrypt: true;
  protocol: string;
  ws_ip?: string;
  ws_tls?: true;
}

// A "ws" node whose extra names Cloudflare front addresses is tested through one of them.
export function speed_test_entry(node: NodeInfo, token: string, pick: (n: number) => number): SpeedTestEntry {
  const protocol = (node.agent_protocol || "").toLowerCase() || "tcp";
  const entry: SpeedTestEntry = {
    id: node.group_id,
    server_addr: `${node.domain}:${node.port}`,
    token,
    encrypt: true,
    protocol,
  };
  if (protocol !== "ws" || !node.extra) return entry;
  let extra: unknown;
  try {
    extra = JSON.parse(node.extra);
  } catch (error) {
    log.warn(`解析节点 ${node.group_name} 的 extra 失败:`, error);
    return entry;
  }
  if (!extra || typeof extra !== "object" || Array.isArray(extra)) return entry;
  const { cf_ips, server_addr } = extra as { cf_ips?: unknown; server_addr?: unknown };
  if (typeof cf_ips !== "string") return entry;
  const ips = cf_ips
    .split(",")
    .map((ip) => ip.trim())
    .filter(Boolean);
  if (ips.length === 0) return entry;
  if (typeof server_addr === "string" && server_addr) entry.server_addr = server_addr;
  entry.ws_ip = ips[Math.min(ips.length - 1, pick(ips.length))];
  entry.ws_tls = true;
  return entry;
}

export function speed_test_request(nodes: NodeInfo[], token: string, pick = random_index) {
  return { servers: nodes.map((n) => speed_test_entry(n, token, pick)), timeout: TEST_TIMEOUT_SECONDS };
}

function random_index(n: number): number {
  return Math.floor(Math.random() * n);
}

// Results by node id; an answer without an object `data` yields none. Throws on a text that
// is not JSON, which the caller treats as a failed call.
export function read_speed_answer(answer: unknown): SpeedMap {
  const parsed = typeof answer === "string" ? JSON.parse(answer) : answer;
  const data = (parsed as { data?: unknown } | null)?.data;
  const results: SpeedMap = {};
  if (!data || typeof data !== "object" || Array.isArray(data)) return results;
  for (const [id, raw_entry] of Object.entries(data as Record<string, unknown>)) {
    const entry = (raw_entry ?? {}) as Record<string, unknown>;
    const raw = entry.delay ?? entry.latency ?? entry.latency_ms;
    if (entry.success !== false && typeof raw === "number") {
      const latency = latency_from_delay(raw);
      results[id] = { latency, quality: quality_of(latency) };
    } else {
      const message = entry.error_message;
      results[id] = { error: typeof message === "string" && message ? message : SPEED_FAILED };
    }
  }
  return results;
}

export function latency_of(result: SpeedResult | undefined): number | undefined {
  return result && "latency" in result ? result.latency : undefined;
}

// The first node with the lowest positive latency.
export function smart_match(results: SpeedMap, nodes: NodeInfo[]): { node: NodeInfo; latency: number } | null {
  let best: { node: NodeInfo; latency: number } | null = null;
  for (const node of nodes) {
    const latency = latency_of(results[node.group_id]);
    if (latency !== undefined && latency > 0 && (!best || latency < best.latency)) best = { node, latency };
  }
  return best;
}
