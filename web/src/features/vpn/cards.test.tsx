import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { AnnouncementBanner } from "@/features/vpn/components/AnnouncementBanner";
import { ConnectionCard } from "@/features/vpn/components/ConnectionCard";
import { NodeSelector } from "@/features/vpn/components/NodeSelector";
import { QuotaDialog } from "@/features/vpn/components/QuotaDialog";
import { TrafficCard } from "@/features/vpn/components/TrafficCard";
import { format_traffic } from "@/lib/format";
import { make_node, make_user } from "@/testing/records";
import { render_page } from "@/testing/render";

const card_props = {
  isConnected: false,
  loading: false,
  nodeError: "",
  currentNode: null,
  selectedNode: null,
  smartMatchedNode: null,
  smartMatchLatency: null,
  onConnect: vi.fn(),
  onSelectNode: vi.fn(),
};

describe("ConnectionCard", () => {
  it.each([
    ["a traffic error while connected", { isConnected: true, nodeError: "用户流量已耗尽" }],
    ["an English traffic error", { nodeError: "Traffic quota exhausted" }],
  ])("offers the buy button for %s", async (_name, props) => {
    const onPurchase = vi.fn();
    render_page(<ConnectionCard {...card_props} {...props} onPurchase={onPurchase} />);
    await userEvent.click(screen.getByRole("button", { name: /购买套餐/ }));
    expect(onPurchase).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("button", { name: /断开连接|无法连接|智能匹配/ })).not.toBeInTheDocument();
  });

  it("shows a failed hand-picked node with the error as status; only a refusal disables the button", () => {
    const node = make_node("a", { area: "", tags: ["IPLC"] });
    const { rerender } = render_page(
      <ConnectionCard {...card_props} nodeError="节点无法连接，请换一个节点或稍后再试" selectedNode={node} onPurchase={vi.fn()} />,
    );
    expect(screen.getByText("连接失败")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("节点无法连接，请换一个节点或稍后再试");
    expect(screen.getByText("已选择节点（待连接）")).toBeInTheDocument();
    expect(screen.getByText(/未知区域 · 评分 4.6/)).toBeInTheDocument();
    expect(screen.getByText("IPLC")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "开始连接" })).toBeEnabled();
    rerender(<ConnectionCard {...card_props} nodeError="用户账户未激活" blocked selectedNode={node} onPurchase={vi.fn()} />);
    expect(screen.getByRole("button", { name: "无法连接" })).toBeDisabled();
  });

  it("keeps the tunnel of a node that stopped answering and offers a reconnect or another node", async () => {
    const onReconnect = vi.fn();
    const onSelectNode = vi.fn();
    render_page(
      <ConnectionCard {...card_props} isConnected nodeNotAnswering currentNode={make_node("a")} onReconnect={onReconnect} onSelectNode={onSelectNode} />,
    );
    expect(screen.getByText("节点无响应")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("Node a 没有响应");
    expect(screen.getByRole("button", { name: "断开连接" })).toBeEnabled();
    await userEvent.click(screen.getByRole("button", { name: "重新连接" }));
    await userEvent.click(screen.getByRole("button", { name: "换一个节点" }));
    expect(onReconnect).toHaveBeenCalledTimes(1);
    expect(onSelectNode).toHaveBeenCalledTimes(1);
  });

  it("shows the smart match's latency only while no node is picked", () => {
    render_page(<ConnectionCard {...card_props} smartMatchedNode={make_node("b")} smartMatchLatency={42} />);
    expect(screen.getByText("智能匹配节点（最快）")).toBeInTheDocument();
    expect(screen.getByText("42ms")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "智能匹配" })).toBeEnabled();
  });
});

describe("TrafficCard", () => {
  it("waits without figures or a bar, says why it gave up, and shows a full bar for zero total", () => {
    const { unmount } = render_page(<TrafficCard userInfo={null} formatTraffic={format_traffic} />);
    expect(screen.getByRole("region", { name: "流量概览" })).toHaveAttribute("aria-busy", "true");
    expect(screen.getByText("加载中...")).toBeInTheDocument();
    expect(screen.queryByText("GB")).not.toBeInTheDocument();
    expect(screen.queryByTestId("traffic-bar")).not.toBeInTheDocument();
    unmount();
    const failed = render_page(<TrafficCard userInfo={null} formatTraffic={format_traffic} failure="网络不可用" />);
    expect(screen.getByRole("alert")).toHaveTextContent("获取用户信息失败: 网络不可用");
    failed.unmount();
    render_page(<TrafficCard userInfo={make_user({ total_traffic: 0, used_traffic: 0 })} formatTraffic={format_traffic} />);
    expect(screen.getByText("流量充足")).toBeInTheDocument();
    expect(screen.getByText("100%")).toBeInTheDocument();
    expect(screen.getByTestId("traffic-bar")).toHaveStyle({ width: "100%" });
    expect(screen.getByText("0.00")).toBeInTheDocument();
  });
});

describe("QuotaDialog", () => {
  it.each([
    ["a monthly package", 2, "高速流量已用完", ["低速模式（连接）", "前往充值"]],
    ["an unknown package type without the low-speed choice", 7, "高速流量已用完", ["前往充值"]],
    ["a traffic package", 1, "流量已耗尽", ["前往充值", "取消"]],
  ])("offers the right buttons for %s", (name, packageType, title, buttons) => {
    render_page(
      <QuotaDialog
        isOpen
        packageType={packageType}
        onClose={vi.fn()}
        onPurchase={vi.fn()}
        onContinueWithLimit={name.includes("without") ? undefined : vi.fn()}
      />,
    );
    const dialog = screen.getByRole("dialog", { name: title });
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
  });

  it("continues at low speed, then closes", async () => {
    const order: string[] = [];
    render_page(
      <QuotaDialog
        isOpen
        packageType={2}
        onClose={() => order.push("close")}
        onPurchase={() => order.push("purchase")}
        onContinueWithLimit={() => order.push("continue")}
      />,
    );
    await userEvent.click(screen.getByRole("button", { name: /低速模式/ }));
    await userEvent.click(screen.getByTestId("quota-backdrop"));
    expect(order).toEqual(["continue", "close", "close"]);
  });
});

describe("AnnouncementBanner", () => {
  it("rotates every four seconds", () => {
    vi.useFakeTimers();
    try {
      const { container } = render_page(<AnnouncementBanner announcements={["one", "two"]} />);
      const banner = screen.getByRole("marquee");
      expect(banner).toHaveTextContent(/^one1\/2$/);
      act(() => void vi.advanceTimersByTime(4000));
      expect(banner).toHaveTextContent(/^two2\/2$/);
      act(() => void vi.advanceTimersByTime(4000));
      expect(banner).toHaveTextContent(/^one1\/2$/);
      // Nothing animates: between rotations the banner asks for no repaint.
      for (const element of container.querySelectorAll<HTMLElement>("*")) {
        expect(element.style.transition).toBe("");
        expect(element.getAttribute("class") ?? "").not.toMatch(/transition|animate/);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("NodeSelector", () => {
  it("shows latencies, failures and badges, and tests one node without choosing it", async () => {
    const onRunSpeedTestAll = vi.fn();
    const onSelectNode = vi.fn();
    const nodes = [make_node("a"), make_node("b"), make_node("c")];
    render_page(
      <NodeSelector
        isOpen
        onClose={vi.fn()}
        availableNodes={nodes}
        selectedNode={nodes[1]}
        currentNode={nodes[0]}
        isConnected
        loading={false}
        error=""
        onSelectNode={onSelectNode}
        onRefresh={vi.fn()}
        speedMap={{ a: { latency: 80, quality: "excellent" }, b: { error: "dial refused" }, c: { latency: 0, quality: "excellent" } }}
        speedLoading={false}
        speedingNodeIds={new Set()}
        onRunSpeedTestAll={onRunSpeedTestAll}
      />,
    );
    const a = screen.getByRole("option", { name: "Node a" });
    expect(within(a).getByText("80ms 优秀")).toBeInTheDocument();
    expect(within(a).getByText("当前连接")).toBeInTheDocument();
    const b = screen.getByRole("option", { name: "Node b" });
    expect(within(b).getByText("测速失败")).toBeInTheDocument();
    expect(within(b).queryByText("dial refused")).not.toBeInTheDocument();
    expect(within(b).getByText("已选择")).toBeInTheDocument();
    expect(within(screen.getByRole("option", { name: "Node c" })).queryByText(/ms/)).not.toBeInTheDocument();
    await userEvent.click(within(b).getByRole("button", { name: "测速" }));
    expect(onRunSpeedTestAll).toHaveBeenCalledWith([nodes[1]]);
    expect(onSelectNode).not.toHaveBeenCalled();
  });

  it("shows a failed empty list with a retry", async () => {
    const onRefresh = vi.fn();
    render_page(
      <NodeSelector
        isOpen
        onClose={vi.fn()}
        availableNodes={[]}
        selectedNode={null}
        currentNode={null}
        isConnected={false}
        loading={false}
        error="获取节点列表失败"
        onSelectNode={vi.fn()}
        onRefresh={onRefresh}
        speedMap={{}}
        speedLoading
        speedingNodeIds={new Set()}
        onRunSpeedTestAll={vi.fn()}
      />,
    );
    expect(screen.getByRole("alert")).toHaveTextContent("获取节点列表失败");
    expect(screen.getByRole("button", { name: "测速中…" })).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: "点击重试" }));
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });
});
