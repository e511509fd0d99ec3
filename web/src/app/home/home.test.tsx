import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { HomeShell } from "@/app/home/HomeShell";
import { install_fake_commands, reject, tracked_events, type CommandBody } from "@/testing/fake-commands";
import { make_node, make_user } from "@/testing/records";
import { render_page } from "@/testing/render";

const nodes = [make_node("a"), make_node("b", { tags: ["IPLC"] }), make_node("c")];
const backend_node = make_node("backend", { group_name: "Backend node", port: 8443 });

function batch_answer(delays: Record<string, number>) {
  return () => ({ data: Object.fromEntries(Object.entries(delays).map(([id, delay]) => [id, { delay, success: true }])) });
}

function show_home(table: Record<string, CommandBody> = {}) {
  // The client's side of the tunnel, as the status poll sees it.
  let tunnel_up = false;
  const shell = install_fake_commands({
    get_user_info: () => make_user(),
    get_node_information: () => backend_node,
    get_all_nodes_information: () => nodes,
    speed_test_batch: batch_answer({ a: 800, b: 300, c: 300 }),
    get_app_config: (args) =>
      args.category === "webview"
        ? { configs: [{ config_key: "app.webview.url", config_value: "https://web.example" }] }
        : {
            configs: [
              { config_key: "app.homepage.url", config_value: "https://home.example" },
              { config_key: "announcement", config_value: "first , ,second" },
              { config_key: "tg", config_value: "https://t.me/example" },
            ],
          },
    vpn_status: () => ({ connected: tunnel_up }),
    check_version: () => ({ needs_update: false, force_update: false }),
    register_device: () => ({ success: true }),
    vpn_connect: () => {
      tunnel_up = true;
      return null;
    },
    vpn_disconnect: () => {
      tunnel_up = false;
      return null;
    },
    open_url: () => null,
    speed_fastest: () => ({ data: { result: null } }),
    ...table,
  });
  const onLogout = vi.fn();
  render_page(<HomeShell onLogout={onLogout} />);
  return { shell, onLogout };
}

const main_button = (name: string | RegExp) =>
  within(screen.getByRole("region", { name: "VPN 连接" })).getByRole("button", { name });

describe("VPN tab start-up", () => {
  it.each([
    ["a user without a node token", () => make_user({ token: "" })],
    ["no user at all", reject("获取用户信息失败: UNAUTHORIZED")],
  ])("tests latencies with no token, never the session token, for %s", async (_name, get_user_info) => {
    localStorage.setItem("jwt", "session-jwt");
    const { shell } = show_home({ get_user_info });
    await waitFor(() => expect(shell.calls_of("speed_test_batch")).toHaveLength(1));
    const batch = shell.calls_of("speed_test_batch")[0].params as { servers: { token: string }[] };
    expect(batch.servers.map((s) => s.token)).toEqual(["", "", ""]);
    expect(JSON.stringify(shell.calls)).not.toContain("session-jwt");
  });

  it("starts each tab at its top, with the tab bar outside the scrolling part", async () => {
    show_home();
    const scroller = screen.getByTestId("tab-scroller");
    expect(within(scroller).queryByRole("tablist")).not.toBeInTheDocument();
    await screen.findByText("Node b");
    scroller.scrollTop = 300;
    await userEvent.click(screen.getByRole("tab", { name: "我的" }));
    expect(scroller.scrollTop).toBe(0);
    scroller.scrollTop = 300;
    await userEvent.click(screen.getByRole("tab", { name: "加速" }));
    expect(scroller.scrollTop).toBe(0);
  });

  it("loads the user, node, settings, list with a latency test, status, version and device", async () => {
    localStorage.setItem("jwt", "session");
    const { shell } = show_home();
    expect(await screen.findByText("已智能匹配最佳节点，点击连接开始")).toBeInTheDocument();
    expect(screen.getByText("Node b")).toBeInTheDocument();
    expect(screen.getByText("75ms")).toBeInTheDocument();
    expect(sessionStorage.getItem("nodes_prefetched")).toBe("1");
    const batch = shell.calls_of("speed_test_batch")[0].params as { servers: { id: string; token: string }[]; timeout: number };
    expect(batch.timeout).toBe(10);
    expect(batch.servers.map((s) => [s.id, s.token])).toEqual([
      ["a", "tunnel-token"],
      ["b", "tunnel-token"],
      ["c", "tunnel-token"],
    ]);
    expect(screen.getByText("9.00")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /官方 Telegram/ })).toBeInTheDocument();
    expect(screen.getByText("first")).toBeInTheDocument();
    expect(screen.getByText("1/2")).toBeInTheDocument();
    await waitFor(() => expect(shell.calls_of("register_device")).toHaveLength(1));
    expect(shell.calls_of("check_version")).toEqual([
      { params: { platform: expect.any(String), current_version: "0.0.1" } },
    ]);
    expect(localStorage.getItem("app.homepage.url")).toBe("https://home.example");
    expect(localStorage.getItem("app.webview.url")).toBe("https://web.example");
    expect(tracked_events(shell)).toEqual(expect.arrayContaining(["page_home", "action_batch_speed_test"]));
  });

  it("prefetches once per session", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home();
    expect(await screen.findByText("未选择节点，系统将自动分配最优节点")).toBeInTheDocument();
    await waitFor(() => expect(shell.calls_of("vpn_status")).toHaveLength(1));
    expect(shell.calls_of("get_all_nodes_information")).toHaveLength(0);
  });

  it("names an inactive account and offers no connect", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    show_home({ get_node_information: reject("获取节点信息失败: RPC error: user_inactive") });
    expect(await screen.findByText("用户账户未激活")).toBeInTheDocument();
    expect(main_button("无法连接")).toBeDisabled();
  });

  it("shows a mandatory update that cannot be closed", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home({
      check_version: () => ({ needs_update: false, force_update: true, latest_version: "0.1.0", download_url: "https://dl.example", update_message: "fix" }),
    });
    const dialog = await screen.findByRole("dialog", { name: "强制更新" });
    expect(within(dialog).queryByRole("button", { name: "稍后更新" })).not.toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("button", { name: "立即下载" }));
    expect(shell.calls_of("open_url")).toEqual([{ url: "https://dl.example" }]);
    expect(screen.getByRole("dialog", { name: "强制更新" })).toBeInTheDocument();
  });
});

describe("connect", () => {
  it("connects to the smart match with the fresh tunnel token, then opens the homepage", async () => {
    let calls = 0;
    const { shell } = show_home({
      get_user_info: () => make_user({ token: calls++ === 0 ? "old-token" : "fresh-token", speed_limit: 5 }),
    });
    await screen.findByText("已智能匹配最佳节点，点击连接开始");
    await userEvent.click(screen.getByRole("radio", { name: /全局代理/ }));
    await userEvent.click(main_button("智能匹配"));
    expect(await screen.findByText("已连接到 Node b")).toBeInTheDocument();
    expect(shell.calls_of("vpn_connect")).toEqual([
      {
        params: {
          domain: "b.example",
          port: "443",
          group_name: "Node b",
          agent_protocol: "tcp",
          user_token: "fresh-token",
          smart_mode: "smart2",
          extra: null,
          speed_limit: 5,
        },
      },
    ]);
    await waitFor(() => expect(shell.calls_of("open_url")).toEqual([{ url: "https://home.example" }]));
    expect(screen.getByRole("radio", { name: /全局代理/ })).toBeDisabled();
    const smart = shell.calls_of("track_event").find((c) => (c.params as { event: string }).event === "action_smart_match");
    expect(JSON.parse((smart!.params as { data: string }).data)).toMatchObject({
      total: 3,
      success: 3,
      failed: 0,
      selected: { group_id: "b", delay: 75 },
    });

    await userEvent.click(main_button("断开连接"));
    expect(await screen.findByText("未连接")).toBeInTheDocument();
    expect(shell.calls_of("vpn_disconnect")).toHaveLength(1);
  });

  it("follows the client when the tunnel is lost while connected", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home();
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
    const asked = shell.calls_of("vpn_status").length;
    // The client's watchdog found the core gone: the next status poll says so, on the card.
    shell.set("vpn_status", () => ({ connected: false, connection_id: null }));
    const card = screen.getByRole("region", { name: "VPN 连接" });
    expect(await within(card).findByRole("alert", {}, { timeout: 5000 })).toHaveTextContent("连接已中断，请重新连接");
    expect(within(card).getByText("连接失败")).toBeInTheDocument();
    expect(shell.calls_of("vpn_status").length).toBe(asked + 1);
    expect(main_button("智能匹配")).toBeEnabled();
    await new Promise((resolve) => setTimeout(resolve, 2500));
    expect(shell.calls_of("vpn_status").length).toBe(asked + 1);  // no polling while disconnected
  }, 10000);

  it("says on the card when the node stops answering, and reconnects to another node", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home();
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
    shell.set("vpn_status", () => ({ connected: true, connection_id: "c1", node_answering: false }));
    const card = screen.getByRole("region", { name: "VPN 连接" });
    expect(await within(card).findByRole("alert", {}, { timeout: 5000 })).toHaveTextContent("Backend node 没有响应");
    expect(within(card).getByText("节点无响应")).toBeInTheDocument();
    expect(shell.calls_of("vpn_disconnect")).toHaveLength(0);  // the tunnel and the proxy stay

    await userEvent.click(within(card).getByRole("button", { name: "换一个节点" }));
    const sheet = await screen.findByRole("dialog", { name: "选择节点" });
    await userEvent.click(await within(sheet).findByRole("option", { name: "Node a" }));
    shell.set("vpn_status", () => ({ connected: true, connection_id: "c2", node_answering: true }));
    await userEvent.click(within(card).getByRole("button", { name: "重新连接" }));
    expect(await screen.findByText("已连接到 Node a")).toBeInTheDocument();
    expect(shell.calls_of("vpn_disconnect")).toHaveLength(1);
    expect((shell.calls_of("vpn_connect")[1].params as { domain: string }).domain).toBe("a.example");
    expect(within(card).queryByText("节点无响应")).not.toBeInTheDocument();
  }, 10000);

  it("uses the core's fastest node, loading the list, else the backend's node", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home({ speed_fastest: () => ({ data: { result: { server_addr: "c.example:443", test_time: Date.now() } } }) });
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByText("已连接到 Node c")).toBeInTheDocument();
    expect(shell.calls_of("get_all_nodes_information")).toHaveLength(1);

    await userEvent.click(main_button("断开连接"));
    shell.set("speed_fastest", () => ({ data: { result: { server_addr: "nowhere:1", test_time: Date.now() } } }));
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
    expect(shell.calls_of("get_all_nodes_information")).toHaveLength(1);
    expect((shell.calls_of("vpn_connect")[1].params as { port: string }).port).toBe("8443");

    // A result from before a node may have died is not trusted.
    await userEvent.click(main_button("断开连接"));
    shell.set("speed_fastest", () => ({ data: { result: { server_addr: "c.example:443", test_time: Date.now() - 10 * 60 * 1000 } } }));
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
  });

  it("does not trust an old smart match", async () => {
    const { shell } = show_home();
    await screen.findByText("已智能匹配最佳节点，点击连接开始");
    const now = Date.now();
    vi.spyOn(Date, "now").mockReturnValue(now + 3 * 60 * 1000);
    try {
      await userEvent.click(main_button("智能匹配"));
      expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
      expect(shell.calls_of("speed_fastest")).toHaveLength(1);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it("connects to a hand-picked node", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home();
    await userEvent.click(await screen.findByRole("button", { name: "选择节点" }));
    const sheet = await screen.findByRole("dialog", { name: "选择节点" });
    await userEvent.click(await within(sheet).findByRole("option", { name: "Node a" }));
    expect(screen.queryByRole("dialog", { name: "选择节点" })).not.toBeInTheDocument();
    await userEvent.click(main_button("开始连接"));
    expect(await screen.findByText("已连接到 Node a")).toBeInTheDocument();
    expect(shell.calls_of("speed_fastest")).toHaveLength(0);
    expect(tracked_events(shell)).toEqual(expect.arrayContaining(["page_node", "action_select_node", "action_connect_node"]));
  });

  it("says what the system proxy switch left the user to do", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const manual = { state: "manual", message: "…", http_proxy: "127.0.0.1:8581", socks5_proxy: "127.0.0.1:5080" };
    const { shell } = show_home({
      vpn_connect: () => ({ connection_id: "c1", proxy_port: 8581, success: true, system_proxy: manual }),
      vpn_disconnect: () => ({ message: "已断开连接", success: true, system_proxy: { state: "failed", message: "写入系统代理设置失败: dconf" } }),
    });
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
    const notice = screen.getByRole("status");
    expect(notice).toHaveTextContent("未找到可以设置的系统代理");
    expect(notice).toHaveTextContent("HTTP 代理 127.0.0.1:8581 或 SOCKS5 代理 127.0.0.1:5080");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    await userEvent.click(main_button("断开连接"));
    expect(await screen.findByText("未连接")).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent("系统代理未能恢复：写入系统代理设置失败: dconf");

    shell.set("vpn_connect", () => ({
      success: true,
      system_proxy: { state: "failed", message: "127.0.0.1:8581 已被其他程序占用，系统代理未更改", http_proxy: "127.0.0.1:8581", socks5_proxy: "127.0.0.1:5080" },
    }));
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByRole("status")).toHaveTextContent(
      "系统代理设置失败：127.0.0.1:8581 已被其他程序占用，系统代理未更改。请在应用中设置 HTTP 代理 127.0.0.1:8581",
    );
    await userEvent.click(main_button("断开连接"));
    shell.set("vpn_connect", () => ({ success: true, system_proxy: { state: "set", message: "系统代理已设置为: 127.0.0.1:8581" } }));
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it("stops at the first call the service does not answer, says so on the card, and connects once it answers", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const stalled = reject("获取用户信息失败: Network error: the service did not answer in time (Operation timed out)");
    const { shell } = show_home({ get_user_info: stalled });
    const card = screen.getByRole("region", { name: "VPN 连接" });
    await waitFor(() => expect(shell.calls_of("get_node_information")).toHaveLength(1));
    await userEvent.click(main_button("智能匹配"));
    expect(await within(card).findByRole("alert")).toHaveTextContent(/^暂时无法连接服务器，请稍后再试$/);
    // Nothing more was asked of the stalled service for this attempt.
    expect(shell.calls_of("get_node_information")).toHaveLength(1);
    expect(shell.calls_of("vpn_connect")).toHaveLength(0);
    shell.set("get_user_info", () => make_user());
    await userEvent.click(main_button("智能匹配"));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
  });

  it("shows a tunnel error whole on the card and lets the user try again", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const failure = '{"code":"ALREADY_CONNECTED","message":"already"}';
    show_home({ vpn_connect: reject(failure) });
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    const card = screen.getByRole("region", { name: "VPN 连接" });
    expect(await within(card).findByText(`连接失败：${failure}`)).toBeInTheDocument();
    expect(within(card).getAllByText("获取节点信息失败").length).toBeGreaterThan(0);
    expect(main_button("智能匹配")).toBeEnabled();
  });

  it("says a node the tunnel did not reach in the page's words", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home({
      vpn_connect: reject('{"code":"NODE_UNREACHABLE","message":"node unreachable: 1.2.3.4:443 through 127.0.0.1:5080: SOCKS5 connect refused"}'),
    });
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    const card = screen.getByRole("region", { name: "VPN 连接" });
    expect(await within(card).findByRole("alert")).toHaveTextContent(/^节点无法连接，请换一个节点或稍后再试$/);
    expect(card).not.toHaveTextContent("SOCKS5");
    expect(main_button("智能匹配")).toBeEnabled();
    shell.set("vpn_connect", () => null);
    await userEvent.click(main_button("智能匹配"));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
  });

  it.each([
    ["an expired package even with traffic left", { expire_at: "2020-01-01T00:00:00Z" }, "套餐已过期", true],
    ["no traffic on a traffic package", { remaining_traffic: 0 }, "流量已耗尽", true],
    ["no high-speed traffic on a monthly package", { remaining_traffic: -5, package_type: 2 }, "高速流量已用完", false],
  ])("stops at %s", async (_name, extra, title, has_cancel) => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home({ get_user_info: () => make_user(extra) });
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    const dialog = await screen.findByRole("dialog", { name: title });
    expect(shell.calls_of("vpn_connect")).toHaveLength(0);
    expect(within(dialog).queryByRole("button", { name: "取消" }) !== null).toBe(has_cancel);
  });

  it("connects at low speed from the monthly dialog without checking again", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home({ get_user_info: () => make_user({ remaining_traffic: 0, package_type: 2, speed_limit: 1024 }) });
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    const dialog = await screen.findByRole("dialog", { name: "高速流量已用完" });
    await userEvent.click(within(dialog).getByRole("button", { name: /低速模式/ }));
    expect(await screen.findByText("已连接到 Backend node")).toBeInTheDocument();
    expect((shell.calls_of("vpn_connect")[0].params as { speed_limit: number }).speed_limit).toBe(1024);
  });

  it("opens the packages page from the traffic dialog", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell } = show_home({ get_user_info: () => make_user({ remaining_traffic: 0 }) });
    await userEvent.click(await screen.findByRole("button", { name: "智能匹配" }));
    await userEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: /前往充值/ }));
    await waitFor(() => expect(tracked_events(shell)).toContain("action_purchase"));
  });
});

describe("node choice", () => {
  it("restores the smart match from held results after a hand pick, and a single test keeps it", async () => {
    const { shell } = show_home();
    await screen.findByText("已智能匹配最佳节点，点击连接开始");
    await userEvent.click(screen.getByRole("button", { name: "选择节点" }));
    await userEvent.click(within(screen.getByRole("dialog", { name: "选择节点" })).getByRole("option", { name: "Node a" }));
    expect(await screen.findByText("已选择节点，点击连接开始")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "选择节点" }));
    await userEvent.click(within(screen.getByRole("dialog", { name: "选择节点" })).getByRole("button", { name: /智能匹配/ }));
    expect(await screen.findByText("已智能匹配最佳节点，点击连接开始")).toBeInTheDocument();
    expect(screen.getByText("Node b")).toBeInTheDocument();

    shell.set("speed_test_batch", batch_answer({ c: 40 }));
    await userEvent.click(screen.getByRole("button", { name: "选择节点" }));
    const sheet = screen.getByRole("dialog", { name: "选择节点" });
    await userEvent.click(within(within(sheet).getByRole("option", { name: "Node c" })).getByRole("button", { name: "测速" }));
    expect(await within(sheet).findByText("10ms 优秀")).toBeInTheDocument();
    await userEvent.click(within(sheet).getByRole("button", { name: "关闭" }));
    expect(screen.getByText("Node b")).toBeInTheDocument();
    expect(shell.calls_of("get_all_nodes_information")).toHaveLength(1);
  });

  it("marks every tested node failed when the batch call fails", async () => {
    show_home({ speed_test_batch: reject("SPEED_TEST_FAILED") });
    await screen.findByText("未选择节点，系统将自动分配最优节点");
    await userEvent.click(screen.getByRole("button", { name: "选择节点" }));
    const sheet = screen.getByRole("dialog", { name: "选择节点" });
    expect(await within(sheet).findAllByText("测速失败")).toHaveLength(3);
  });
});

describe("home shell", () => {
  it("switches language, tabs and logs out without disconnecting", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    const { shell, onLogout } = show_home();
    await userEvent.click(await screen.findByRole("button", { name: "中文" }));
    expect(await screen.findByRole("button", { name: "Log out" })).toBeInTheDocument();
    expect(screen.getByText("Vellumar")).toBeInTheDocument();
    expect(localStorage.getItem("language")).toBe("en");
    expect(screen.getByRole("tab", { name: "加速" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("tab", { name: "我的" }));
    await userEvent.click(screen.getByRole("tab", { name: "加速" }));
    await waitFor(() => expect(tracked_events(shell)).toEqual(expect.arrayContaining(["page_profile"])));
    await userEvent.click(screen.getByRole("button", { name: "Log out" }));
    expect(onLogout).toHaveBeenCalledTimes(1);
    expect(shell.calls_of("vpn_disconnect")).toHaveLength(0);
  });
});

describe("sub-pages", () => {
  it("goes from the profile tab to packages, payment and orders, and back to the tab", async () => {
    sessionStorage.setItem("nodes_prefetched", "1");
    show_home({
      get_packages: () => [{ id: "p1", name: "月付", comment: "", price: 1990, traffic: 0, validDays: 30, packageType: 2, maxPurchase: 0 }],
      create_payment_order: () => ({ status: "completed", paid_amount: 0, payment_order_id: "po1" }),
      get_user_payment_orders: () => ({ orders: [], total_pages: 1 }),
    });
    await userEvent.click(await screen.findByRole("tab", { name: "我的" }));
    await userEvent.click(await screen.findByRole("button", { name: /购买套餐/ }));
    const plan = await screen.findByRole("article", { name: "月付" });
    await userEvent.click(within(plan).getByRole("button", { name: /立即购买/ }));
    await userEvent.click(within(screen.getByRole("dialog", { name: "确认购买" })).getByRole("button", { name: "确认购买" }));
    await userEvent.click(await screen.findByRole("button", { name: "返回" }));
    await screen.findByRole("article", { name: "月付" });
    await userEvent.click(within(screen.getByRole("article", { name: "月付" })).getByRole("button", { name: /立即购买/ }));
    await userEvent.click(within(screen.getByRole("dialog", { name: "确认购买" })).getByRole("button", { name: "确认购买" }));
    await userEvent.click(await screen.findByRole("button", { name: /立即支付/ }));
    expect(await screen.findByText("暂无订单")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "返回" }));
    expect(await screen.findByRole("tab", { name: "我的", selected: true })).toBeInTheDocument();
  });
});
