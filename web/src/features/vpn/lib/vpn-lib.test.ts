import { describe, expect, it } from "vitest";
import type { UserInfo } from "@/api/types";
import {
  connect_failure,
  connect_params,
  device_registration,
  is_expired,
  node_error_key,
  platform_from_user_agent,
  remaining_traffic,
  system_proxy_notice,
} from "@/features/vpn/lib/connect";
import { RESULT_MAX_AGE_MS, fresh_fastest_address, read_speed_answer, smart_match, speed_test_entry } from "@/features/vpn/lib/speed";
import { expiry_text, traffic_summary } from "@/features/vpn/lib/traffic";
import { make_node, make_user } from "@/testing/records";

const node = make_node;
const user = (extra: Partial<UserInfo> = {}): UserInfo => make_user({ total_traffic: 100, used_traffic: 10, remaining_traffic: undefined, ...extra });

describe("latency results", () => {
  it.each([
    [318, { latency: 80, quality: "excellent" }],
    [322, { latency: 81, quality: "good" }],
    [600, { latency: 150, quality: "good" }],
    [1000, { latency: 250, quality: "fair" }],
    [1002, { latency: 251, quality: "poor" }],
    [1, { latency: 0, quality: "excellent" }],
  ])("delay %d ms", (delay, result) => {
    expect(read_speed_answer({ data: { a: { delay, success: true } } })).toEqual({ a: result });
  });

  it("reads latency fields in order, JSON text answers, and failures", () => {
    expect(
      read_speed_answer(
        JSON.stringify({
          data: {
            a: { latency: 400 },
            b: { latency_ms: 40 },
            c: { delay: 100, success: false, error_message: "dial tcp: refused" },
            d: { success: true },
          },
        }),
      ),
    ).toEqual({
      a: { latency: 100, quality: "good" },
      b: { latency: 10, quality: "excellent" },
      c: { error: "dial tcp: refused" },
      d: { error: "测速失败" },
    });
  });

  it.each([[{}], [{ data: null }], [{ data: [] }], [null]])("no results from %j", (answer) => {
    expect(read_speed_answer(answer)).toEqual({});
  });

  it("throws on a text that is not JSON", () => {
    expect(() => read_speed_answer("oops")).toThrow();
  });

  it("smart match takes the first of the lowest positive latencies", () => {
    const nodes = [node("a"), node("b"), node("c"), node("d")];
    const results = {
      a: { latency: 0, quality: "excellent" as const },
      b: { latency: 90, quality: "good" as const },
      c: { latency: 90, quality: "good" as const },
      d: { error: "x" },
    };
    expect(smart_match(results, nodes)).toEqual({ node: nodes[1], latency: 90 });
    expect(smart_match({ d: { error: "x" } }, nodes)).toBeNull();
  });
});

describe("speed test entries", () => {
  const first = () => 0;
  it.each([
    ["plain node", node("a", { agent_protocol: "" }), { server_addr: "a.example:443", protocol: "tcp" }],
    [
      "CDN node",
      node("w", { agent_protocol: "WS", extra: JSON.stringify({ cf_ips: " , 1.1.1.1 ,2.2.2.2", server_addr: "cdn.example:443", ws_tls: false }) }),
      { server_addr: "cdn.example:443", protocol: "ws", ws_ip: "1.1.1.1", ws_tls: true },
    ],
    ["ws without cf_ips", node("w", { agent_protocol: "ws", extra: "{}" }), { server_addr: "w.example:443", protocol: "ws" }],
    ["ws with blank cf_ips", node("w", { agent_protocol: "ws", extra: '{"cf_ips":" , "}' }), { server_addr: "w.example:443", protocol: "ws" }],
    ["ws with bad extra", node("w", { agent_protocol: "ws", extra: "{bad" }), { server_addr: "w.example:443", protocol: "ws" }],
  ])("%s", (_name, n, expected) => {
    expect(speed_test_entry(n, "tok", first)).toEqual({ id: n.group_id, token: "tok", encrypt: true, ...expected });
  });
});

describe("connect rules", () => {
  it.each([
    ["获取节点信息失败: RPC error: user_inactive", "errors.userInactive"],
    ["x traffic_exhausted", "errors.trafficExhausted"],
    ["agent_group_not_found", "errors.noNode"],
    ['{"code":"ALREADY_CONNECTED","message":"已连接"}', null],
  ])("%s", (text, key) => expect(node_error_key(text)).toBe(key));

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15)", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["Mozilla/5.0 (iPhone; CPU OS 17)", "ios"],
    ["Something", "windows"],
  ])("platform of %s", (ua, platform) => expect(platform_from_user_agent(ua)).toBe(platform));

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64)", "Windows", "Windows 10/11", "10"],
    ["Mozilla/5.0 (Windows NT 6.1)", "Windows", "Windows 7", "7"],
    ["Mozilla/5.0 (Windows NT 5.1)", "Windows", "Windows", "5.1"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) MacBook", "macOS", "MacBook", "10.15.7"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Windows", "Unknown", undefined],
  ])("device of %s", (ua, os, device_model, os_version) => {
    expect(device_registration(ua, "dev", "0.0.1")).toEqual({
      os,
      device_id: "dev",
      os_version,
      device_model,
      app_version: "0.0.1",
      is_emulator: false,
    });
  });

  it.each([
    ["2020-01-01T00:00:00Z", true],
    ["2999-01-01T00:00:00Z", false],
    ["not a date", false],
    [null, false],
  ])("expiry %s", (expire_at, expired) => {
    expect(is_expired(user({ expire_at }), Date.parse("2026-12-17T00:00:00Z"))).toBe(expired);
  });

  it.each([
    [user({ remaining_traffic: 0 }), 0],
    [user({ remaining_traffic: undefined, total_traffic: 10, used_traffic: 30 }), -20],
    [user({ remaining_traffic: 5 }), 5],
  ])("remaining traffic", (u, left) => expect(remaining_traffic(u)).toBe(left));

  it("sends the port as text, a missing extra as null and a missing speed limit as 0", () => {
    expect(connect_params(node("a"), user(), "smart2")).toEqual({
      domain: "a.example",
      port: "443",
      group_name: "Node a",
      agent_protocol: "tcp",
      user_token: "tunnel-token",
      smart_mode: "smart2",
      extra: null,
      speed_limit: 0,
    });
  });
});

describe("traffic card figures", () => {
  it.each([
    [0, 0, "流量充足", 100],
    [100, 70, "注意用量", 30],
    [100, 90, "流量紧张", 10],
    [100, 150, "流量紧张", 0],
    [100, 10, "流量充足", 90],
  ])("total %d used %d", (total_traffic, used_traffic, label, percent) => {
    const summary = traffic_summary(user({ total_traffic, used_traffic }));
    expect(summary.band.label).toBe(label);
    expect(summary.percent).toBe(percent);
    expect(summary.remaining).toBe(Math.max(total_traffic - used_traffic, 0));
  });

  const now = Date.parse("2026-12-17T00:00:00Z");
  const later = (ms: number) => new Date(now + ms).toISOString();
  it.each([
    [later(30 * 3_600_000), "account.expire.date", { days: 1 }],
    [later(5 * 3_600_000), "account.expire.today", { hours: 5 }],
    [later(59 * 60_000), "account.expire.soon", { minutes: 59 }],
    [later(30_000), "account.expire.soon", { minutes: 0 }],
    [later(-1), "account.expire.expired", undefined],
    ["never", "account.expire.unknown", undefined],
  ])("expiry %s", (at, key, values) => {
    const text = expiry_text(at, now);
    expect(text.key).toBe(key);
    if (values) expect(text.values).toMatchObject(values);
  });
});

describe("system proxy notice", () => {
  const proxies = { http: "127.0.0.1:8581", socks: "127.0.0.1:5080" };
  it.each([
    ["set", { state: "set" as const, message: "ok" }, "connect", null],
    ["restored", { state: "restored" as const }, "disconnect", null],
    ["no answer (older shells)", null, "connect", null],
    ["manual", { state: "manual" as const, http_proxy: "127.0.0.1:9", socks5_proxy: "127.0.0.1:10" }, "connect",
      { key: "systemProxy.manual", values: { http: "127.0.0.1:9", socks: "127.0.0.1:10" } }],
    ["manual without addresses", { state: "manual" as const }, "connect", { key: "systemProxy.manual", values: proxies }],
    ["failed at connect", { state: "failed" as const, message: "why" }, "connect",
      { key: "systemProxy.failed", values: { ...proxies, error: "why" } }],
    ["failed at disconnect", { state: "failed" as const, message: "why" }, "disconnect",
      { key: "systemProxy.restoreFailed", values: { error: "why" } }],
  ] as const)("%s", (_name, report, after, expected) => {
    expect(system_proxy_notice(report, after)).toEqual(expected);
  });
});

describe("what the connection card says of a failed connect", () => {
  it.each([
    ["a refusal no retry mends", "获取节点信息失败: RPC error: user_inactive", { key: "errors.userInactive", blocks: true }, null],
    ["no traffic: the buy button", "RPC error: traffic_exhausted", { key: "errors.trafficExhausted", blocks: false }, null],
    [
      "a node the tunnel did not reach",
      '{"code":"NODE_UNREACHABLE","message":"node unreachable: no answer while waiting for the node"}',
      { key: "errors.nodeUnreachable", blocks: false },
      null,
    ],
    [
      "a stalled service",
      "获取用户信息失败: Network error: the service did not answer in time",
      { key: "common:errors.serviceUnreachable", blocks: false },
      null,
    ],
    [
      "a tunnel error, kept whole in the line",
      '{"code":"API_TIMEOUT","message":"zarvex api start timeout"}',
      { key: "errors.fetchNodeFailed", blocks: false },
      { key: "errors.connectFailed", values: { error: '{"code":"API_TIMEOUT","message":"zarvex api start timeout"}' } },
    ],
  ])("%s", (_name, text, node, line) => expect(connect_failure(text)).toEqual({ node, line }));
});

describe("the core's fastest result", () => {
  const now = 1_700_000_000_000;
  const answer = (test_time: unknown) => ({ data: { result: { server_addr: "b.example:443", test_time } } });
  it.each([
    ["just tested", answer(now - 1000), "b.example:443"],
    ["at the age limit", answer(now - RESULT_MAX_AGE_MS), "b.example:443"],
    ["older than that", answer(now - RESULT_MAX_AGE_MS - 1), null],
    ["without a test time", answer(undefined), null],
    ["from the future", answer(now + 60_000), null],
    ["no result", { data: { result: null } }, null],
    ["no answer", null, null],
  ])("%s", (_name, given, address) => expect(fresh_fastest_address(given, now)).toBe(address));
});
