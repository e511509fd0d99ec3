import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { AppRoot } from "@/app/AppRoot";
import { install_fake_commands, reject, tracked_events, type CommandBody } from "@/testing/fake-commands";
import { render_page } from "@/testing/render";

const discovery: CommandBody = () => ({
  fastest: { address: "https://a.example", ip: "127.0.0.2" },
  results: [
    { address: "https://a.example", ip: "127.0.0.2", duration_ms: 12, success: true, error: null },
    { address: "https://b.example", ip: "127.0.0.3", duration_ms: 0, success: false, error: "timeout" },
  ],
});

function start_page(table: Record<string, CommandBody> = {}) {
  const shell = install_fake_commands({
    fetch_domain_items_and_speedtest: discovery,
    read_channel_from_clipboard: () => ({ success: false, reason: "empty" }),
    ...table,
  });
  render_page(<AppRoot />);
  return shell;
}

const entry_shown = () => screen.findByRole("button", { name: "游客登录" });

describe("start-up", () => {
  it("reports discovery, stores a clipboard channel once and opens the entry screen", async () => {
    const shell = start_page({
      read_channel_from_clipboard: () => ({ success: true, invite_code: "QD42" }),
      report_sales_event: () => ({ success: true }),
    });
    expect(screen.getByText("正在初始化...")).toBeInTheDocument();
    await entry_shown();
    expect(localStorage.getItem("channel_invite_code")).toBe("QD42");
    expect(localStorage.getItem("channel_installed")).toBe("true");
    expect(shell.calls_of("report_sales_event")).toEqual([{ inviteCode: "QD42", eventType: "install" }]);
    await waitFor(() => expect(tracked_events(shell)).toEqual(["action_entry_speed_test", "page_entry"]));
    const report = shell.calls_of("track_event")[0].params as { data: string; app_version: string };
    expect(JSON.parse(report.data)).toEqual({
      domain: shell.calls_of("fetch_domain_items_and_speedtest")[0].domain,
      best_address: "https://a.example",
      best_ip: "127.0.0.2",
      results: [
        { address: "https://a.example", ip: "127.0.0.2", duration_ms: 12, success: true },
        { address: "https://b.example", ip: "127.0.0.3", duration_ms: 0, success: false },
      ],
    });
    expect(report.app_version).toBe("0.0.1");
  });

  it("does not read the clipboard again once installed", async () => {
    localStorage.setItem("channel_installed", "true");
    const shell = start_page();
    await entry_shown();
    expect(shell.calls_of("read_channel_from_clipboard")).toHaveLength(0);
  });

  it("keeps the code but not the installed mark when the install report fails", async () => {
    start_page({
      read_channel_from_clipboard: () => ({ success: true, invite_code: "QD42" }),
      report_sales_event: reject("network down"),
    });
    await entry_shown();
    expect(localStorage.getItem("channel_invite_code")).toBe("QD42");
    expect(localStorage.getItem("channel_installed")).toBeNull();
  });

  it.each([
    ["a rejected discovery", reject("获取域名失败")],
    ["an answer without results", () => ({ fastest: null })],
  ])("skips analytics and channel detection after %s, yet checks the session", async (_name, body) => {
    const shell = start_page({ fetch_domain_items_and_speedtest: body });
    await entry_shown();
    expect(shell.calls_of("read_channel_from_clipboard")).toHaveLength(0);
    await waitFor(() => expect(tracked_events(shell)).toEqual(["page_entry"]));
  });

  it("opens the home screen only after the stored token was handed over", async () => {
    localStorage.setItem("jwt", "stored-token");
    let release: (v: unknown) => void = () => {};
    const shell = start_page({
      set_jwt_token: () => new Promise((resolve) => (release = resolve)),
      get_user_info: () => new Promise(() => {}),
      get_node_information: () => new Promise(() => {}),
      get_app_config: () => new Promise(() => {}),
    });
    await waitFor(() => expect(shell.calls_of("set_jwt_token")).toEqual([{ token: "stored-token" }]));
    // Until then the splash stays: the entry screen never flashes for a returning user.
    expect(screen.getByText("正在初始化...")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "游客登录" })).not.toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "退出登录" })).not.toBeInTheDocument();
    release(null);
    expect(await screen.findByRole("button", { name: "退出登录" })).toBeInTheDocument();
  });

  it("stays on the entry screen when the stored token cannot be handed over", async () => {
    localStorage.setItem("jwt", "stored-token");
    start_page({ set_jwt_token: reject("no shell") });
    expect(await entry_shown()).toBeInTheDocument();
  });
});

// Signed in with a tunnel up, the user presses log out.
async function log_out_while_connected(vpn_disconnect: CommandBody) {
  localStorage.setItem("jwt", "stored-token");
  const pending = () => new Promise(() => {});
  const shell = start_page({
    get_user_info: pending,
    get_node_information: pending,
    get_app_config: pending,
    vpn_status: () => ({ connected: true, connection_id: "c1" }),
    vpn_disconnect,
  });
  await userEvent.click(await screen.findByRole("button", { name: "退出登录" }));
  return shell;
}

describe("logout", () => {
  it("forgets the session but keeps the device and channel keys", async () => {
    localStorage.setItem("jwt", "stored-token");
    localStorage.setItem("device_id", "dev-1");
    localStorage.setItem("channel_invite_code", "QD42");
    localStorage.setItem("channel_installed", "true");
    sessionStorage.setItem("nodes_prefetched", "1");
    const pending = () => new Promise(() => {});
    const shell = start_page({
      get_user_info: pending,
      get_node_information: pending,
      get_app_config: pending,
      vpn_status: () => ({ connected: false, connection_id: null }),
    });
    await userEvent.click(await screen.findByRole("button", { name: "退出登录" }));
    await entry_shown();
    expect(localStorage.getItem("jwt")).toBeNull();
    expect(sessionStorage.getItem("nodes_prefetched")).toBeNull();
    expect(localStorage.getItem("device_id")).toBe("dev-1");
    expect(localStorage.getItem("channel_invite_code")).toBe("QD42");
    expect(shell.calls_of("set_jwt_token")).toEqual([{ token: "stored-token" }, { token: null }]);
    await waitFor(() => expect(tracked_events(shell)).toContain("action_logout"));
    expect(tracked_events(shell)).not.toContain("page_entry");
    expect(shell.calls_of("vpn_disconnect")).toHaveLength(0);
  });

  it("disconnects a running tunnel before the session is forgotten", async () => {
    const shell = await log_out_while_connected(() => ({ message: "已断开连接", success: true }));
    await entry_shown();
    const order = shell.calls.map((c) => c.cmd).filter((c) => c !== "track_event");
    expect(order.slice(-3)).toEqual(["vpn_status", "vpn_disconnect", "set_jwt_token"]);
    expect(localStorage.getItem("jwt")).toBeNull();
  });

  it("stays signed in when the tunnel cannot be disconnected", async () => {
    const shell = await log_out_while_connected(reject('{"code":"VPN_STOP_FAILED","message":"stuck"}'));
    await waitFor(() => expect(shell.calls_of("vpn_disconnect")).toHaveLength(1));
    expect(screen.getByRole("button", { name: "退出登录" })).toBeInTheDocument();
    expect(localStorage.getItem("jwt")).toBe("stored-token");
    expect(shell.calls_of("set_jwt_token")).toEqual([{ token: "stored-token" }]);
  });
});

describe("screen changes", () => {
  it("opens the chosen log-in tab and returns to the entry screen", async () => {
    const shell = start_page({
      get_verification_code: () => ({ captcha_id: "c1", captcha_image: "AAAA" }),
      get_app_info: () => ({ app_name: "x", app_version: "0.0.1" }),
    });
    await entry_shown();
    await userEvent.click(screen.getByRole("button", { name: "注册" }));
    expect(await screen.findByRole("tab", { name: "注册", selected: true })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "返回" }));
    await entry_shown();
    await waitFor(() =>
      expect(tracked_events(shell)).toEqual(
        ["action_entry_speed_test", "page_entry", "page_register", "page_login", "page_entry"],
      ),
    );
  });
});
