import { describe, expect, it } from "vitest";
import { extract_error_text, failure_text } from "@/lib/error-text";
import { format_cents, format_traffic } from "@/lib/format";
import { profile_from_user_agent, resolve_device_id, analytics_device_id } from "@/lib/device";

const translate = (key: string) => `<${key}>`;

describe("failure_text", () => {
  it.each([
    ["a stalled service", "获取用户信息失败: Network error: the service did not answer in time (Operation timed out after 11999 milliseconds)", "<errors.serviceUnreachable>"],
    ["a refused connection", "获取用户信息失败: Network error: Couldn't connect to server (Failed to connect to 127.0.0.1 port 1)", "<errors.serviceUnreachable>"],
    ["a gateway failure", "获取套餐列表失败: HTTP 502 Bad Gateway: <html>", "<errors.serviceUnreachable>"],
    ["no network", "Network error: Could not resolve host: api.example", "<errors.noNetwork>"],
    ["a time-out", "Network error: Timeout was reached", "<errors.timeout>"],
    ["the backend's own message", "创建订单失败: RPC error: order service down", "order service down"],
    ["an ended session", "获取反馈列表失败: UNAUTHORIZED", "<errors.sessionExpired>"],
    ["no session at all", "绑定渠道失败: 未登录", "<errors.sessionExpired>"],
    ["anything else", "获取用户信息失败: Decryption failed: bad tag", "<errors.requestFailed>"],
    ["not a text", { code: 1 }, "<errors.requestFailed>"],
  ])("%s", (_name, error, shown) => expect(failure_text(error, translate)).toBe(shown));
});

describe("extract_error_text", () => {
  it.each([
    ["backend message after the command prefix", "登录失败: RPC error: 验证码错误", "验证码错误"],
    ["ends at the first line break", "登录失败: RPC error: bad captcha\nsecond line", "bad captcha"],
    ["keeps everything after the first of two on one line", "x RPC error: a RPC error: b", "a RPC error: b"],
    ["skips an occurrence with nothing after it on its line", "RPC error: \nRPC error: later", "later"],
    ["quoted message", 'failed { message: "user not found" }', "user not found"],
    ["empty quoted message is not a message", 'failed { message: "" }', 'failed { message: "" }'],
    ["no pattern: the whole text", "登录失败: UNAUTHORIZED", "登录失败: UNAUTHORIZED"],
    ["empty text", "", "<errors.operationFailed>"],
  ])("%s", (_name, input, expected) => {
    expect(extract_error_text(input, translate)).toBe(expected);
  });

  it.each([
    ["error object", new Error("RPC error: boom"), "boom"],
    ["object with a message", { message: "plain" }, "plain"],
    ["number", 42, "<errors.operationFailed>"],
    ["null", null, "<errors.operationFailed>"],
    ["object without text message", { message: 3 }, "<errors.operationFailed>"],
  ])("%s", (_name, input, expected) => {
    expect(extract_error_text(input, translate)).toBe(expected);
  });
});

describe("format_traffic", () => {
  it.each([
    [0, "0.00 MB"],
    [1048576, "1.00 MB"],
    [1073741823, "1024.00 MB"],
    [1073741824, "1.00 GB"],
    [1610612736, "1.50 GB"],
    [-1048576, "-1.00 MB"],
  ])("%d bytes → %s", (bytes, text) => {
    expect(format_traffic(bytes)).toBe(text);
  });
});

describe("format_cents", () => {
  it.each([
    [0, "¥0.00"],
    [1, "¥0.01"],
    [990, "¥9.90"],
    [123456, "¥1234.56"],
  ])("%d cents → %s", (cents, text) => {
    expect(format_cents(cents)).toBe(text);
  });
});

describe("profile_from_user_agent", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows", "Windows 10/11", "PC"],
    ["Mozilla/5.0 (Windows NT 6.1; WOW64)", "Windows", "Windows 7", "PC"],
    ["Mozilla/5.0 (Windows NT 5.1)", "Windows", "Windows NT 5.1", "PC"],
    ["Mozilla/5.0 (Windows)", "Windows", "", "PC"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) MacBook", "macOS", "macOS 10.15.7", "MacBook"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14.2) iMac", "macOS", "macOS 14.2", "iMac"],
    ["Mozilla/5.0 (Macintosh)", "macOS", "", "Mac"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Linux", "Linux", "PC"],
    ["curl/8", "unknown", "", ""],
  ])("%s", (ua, os, os_version, device_model) => {
    expect(profile_from_user_agent(ua)).toEqual({ os, os_version, device_model });
  });
});

describe("device ids", () => {
  it("makes a version 4 UUID once and keeps it", () => {
    const id = resolve_device_id();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(resolve_device_id()).toBe(id);
    expect(localStorage.getItem("device_id")).toBe(id);
  });

  it("reuses a stored analytics id and otherwise makes a fallback one", () => {
    const made = analytics_device_id();
    expect(made).toMatch(/^fallback_\d+_[0-9a-z]+$/);
    expect(localStorage.getItem("fallback_device_id")).toBe(made);
  });
});
