import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { BindChannelPage } from "@/features/account/components/BindChannelPage";
import { FeedbackPage } from "@/features/account/components/FeedbackPage";
import { InvitationsPage } from "@/features/account/components/InvitationsPage";
import { OrdersPage } from "@/features/account/components/OrdersPage";
import {
  channel_error_text,
  feedback_list,
  feedback_platform,
  mask_email,
  pay_platform_label,
  to_feedback,
  to_order,
} from "@/features/account/lib/records";
import { install_fake_commands, reject, type CommandBody } from "@/testing/fake-commands";
import { make_user } from "@/testing/records";
import { render_page } from "@/testing/render";

const NOW = "2026-12-17T00:00:00Z";

describe("after-sales records", () => {
  it("falls back through the order members", () => {
    expect(to_order({ payment_order_id: "po9", order_snapshot: { package_name: "年付" }, paid_amount: 19.9 }, NOW)).toEqual({
      id: "po9",
      order_number: "po9",
      package_name: "年付",
      paid_amount: 19.9,
      status: "pending",
      platform: "",
      created_at: NOW,
    });
    expect(to_order({ id: 1, order_id: "", payment_order_id: "p", order_snapshot: '{"package_name":"x"}' }, NOW)).toMatchObject({
      id: "1",
      order_number: "p",
      package_name: "套餐",
    });
  });

  it("takes a reply when there is no admin note, and the list member when feedbacks is absent", () => {
    expect(to_feedback({ feedback_id: 3, reply: "已处理" }, NOW)).toEqual({
      id: "3",
      content: "",
      status: "pending",
      platform: "unknown",
      attachments: [],
      reply: "已处理",
      created_at: NOW,
    });
    expect(feedback_list({ feedbacks: null, list: [{ id: 1 }] })).toEqual([{ id: 1 }]);
    expect(feedback_list({})).toEqual([]);
  });

  it.each([
    ["abcd@mail.com", "abc***@mail.com"],
    ["abc@mail.com", "a***@mail.com"],
    ["abcdef@mail.com", "abc***@mail.com"],
    ["a@b@c", "a***@b"],
    ["nodomain", "nodomain"],
    ["x@", "x@"],
    ["@mail.com", "***@mail.com"],
  ])("masks %s", (email, masked) => expect(mask_email(email)).toBe(masked));

  it.each([
    ["绑定渠道失败: RPC error: 邀请码不存在", "邀请码不存在"],
    ["绑定渠道失败: 未登录", "登录已失效，请重新登录"],
    ["绑定渠道失败: Network error: Couldn't connect to server", "暂时无法连接服务器，请稍后再试"],
    ["绑定渠道失败: ", "请求失败，请稍后再试"],
  ])("channel failure %s", (text, shown) => expect(channel_error_text(text)).toBe(shown));

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0)", "windows"],
    ["Mozilla/5.0 (Macintosh)", "mac"],
    ["Mozilla/5.0 (X11; Linux)", "linux"],
    ["other", "unknown"],
  ])("platform of %s", (ua, platform) => expect(feedback_platform(ua)).toBe(platform));

  it.each([
    ["motionpay", "MotionPay"],
    ["stripe", "Stripe"],
    ["paypal", "PAYPAL"],
  ])("pay platform %s", (value, label) => expect(pay_platform_label(value)).toBe(label));
});

describe("OrdersPage", () => {
  it("pages through orders and reloads once from page 1 when the filter changes", async () => {
    const shell = install_fake_commands({
      get_user_payment_orders: () => ({
        orders: [{ id: 1, order_id: "PKG-1", package_name: "月付", paid_amount: 19.9, status: "refunded", payment_platform: "stripe" }],
        total_pages: 3,
      }),
    });
    render_page(<OrdersPage onBack={vi.fn()} />);
    const card = await screen.findByRole("article", { name: "月付" });
    expect(within(card).getByText("¥19.90")).toBeInTheDocument();
    expect(within(card).getByText("refunded")).toBeInTheDocument();
    expect(within(card).getByText("Stripe")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "下一页" }));
    await screen.findByText("2 / 3");
    await userEvent.click(screen.getByRole("button", { name: "下一页" }));
    await screen.findByText("3 / 3");
    expect(screen.getByRole("button", { name: "下一页" })).toBeDisabled();
    await userEvent.click(screen.getByRole("tab", { name: "已完成" }));
    await screen.findByText("1 / 3");
    expect(shell.calls_of("get_user_payment_orders").map((c) => c.params)).toEqual([
      { page: 1, page_size: 20 },
      { page: 2, page_size: 20 },
      { page: 3, page_size: 20 },
      { page: 1, page_size: 20, status: "completed" },
    ]);
  });

  it("says a load failed, and a filter chip loads again", async () => {
    const shell = install_fake_commands({ get_user_payment_orders: reject("获取订单列表失败: UNAUTHORIZED") });
    render_page(<OrdersPage onBack={vi.fn()} />);
    expect(await screen.findByRole("alert")).toHaveTextContent("加载失败");
    expect(screen.getByText("登录已失效，请重新登录")).toBeInTheDocument();
    expect(screen.queryByRole("navigation", { name: "分页" })).not.toBeInTheDocument();
    shell.set("get_user_payment_orders", () => ({ orders: [], total_pages: 1 }));
    await userEvent.click(screen.getByRole("tab", { name: "已完成" }));
    const onBack = await screen.findByRole("button", { name: /去购买套餐/ });
    expect(onBack).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });
});

describe("InvitationsPage", () => {
  it("shows masked invitees with their counts and copies the code", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    install_fake_commands({
      get_user_info: () => make_user({ my_invite_code: "INV9" }),
      get_my_invitations: () => ({
        users: [{ user_id: 5, email: "abcd@mail.com", is_active: true }, { id: 6, email: "", is_active: null }],
        total_count: 2,
        active_count: 1,
        total_pages: 1,
      }),
    });
    render_page(<InvitationsPage onBack={vi.fn()} />);
    expect(await screen.findByText("abc***@mail.com")).toBeInTheDocument();
    expect(screen.getByText("活跃")).toBeInTheDocument();
    expect(screen.getByText("未激活")).toBeInTheDocument();
    expect(screen.getByTestId("total-invited")).toHaveTextContent("2");
    expect(screen.queryByRole("navigation", { name: "分页" })).not.toBeInTheDocument();
    await userEvent.click(await screen.findByRole("button", { name: "复制邀请码 INV9" }));
    expect(writeText).toHaveBeenCalledWith("INV9");
  });
});

describe("FeedbackPage", () => {
  function show_feedback(table: Record<string, CommandBody>) {
    const shell = install_fake_commands({
      get_my_feedbacks: () => ({ list: [{ id: 1, content: "连不上", status: "resolved", platform: "windows", reply: "已修复" }] }),
      ...table,
    });
    render_page(<FeedbackPage onBack={vi.fn()} />);
    return shell;
  }

  it("shows a reply in the list and in the detail", async () => {
    show_feedback({});
    const card = await screen.findByRole("button", { name: "连不上" });
    expect(within(card).getByText("已回复")).toBeInTheDocument();
    expect(within(card).getByText("已解决")).toBeInTheDocument();
    expect(within(card).getByText("Windows")).toBeInTheDocument();
    await userEvent.click(card);
    const dialog = screen.getByRole("dialog", { name: "反馈内容" });
    expect(within(dialog).getByText("官方回复")).toBeInTheDocument();
    expect(within(dialog).getByText("已修复")).toBeInTheDocument();
  });

  it("sends trimmed feedback and reloads; a failure is said in the dialog, which keeps the text", async () => {
    const shell = show_feedback({ submit_feedback: reject("提交反馈失败: RPC error: too long") });
    await screen.findByRole("button", { name: "连不上" });
    await userEvent.click(screen.getByRole("button", { name: "新建反馈" }));
    const dialog = screen.getByRole("dialog", { name: "提交反馈" });
    const send = within(dialog).getByRole("button", { name: "提交反馈" });
    await userEvent.type(within(dialog).getByLabelText("反馈内容"), "   ");
    expect(send).toBeDisabled();
    await userEvent.type(within(dialog).getByLabelText("反馈内容"), "速度慢 ");
    await userEvent.click(send);
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("提交反馈失败: too long");
    expect(send).toBeEnabled();
    expect(within(dialog).getByLabelText("反馈内容")).toHaveValue("   速度慢 ");
    shell.set("submit_feedback", () => ({ success: true }));
    await userEvent.click(send);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "提交反馈" })).not.toBeInTheDocument());
    expect(shell.calls_of("submit_feedback").map((c) => (c.params as { content: string }).content)).toEqual(["速度慢", "速度慢"]);
    await waitFor(() => expect(shell.calls_of("get_my_feedbacks")).toHaveLength(2));
  });
});

describe("BindChannelPage", () => {
  it.each([
    ["a refusal without a message", () => ({ success: false }), "绑定失败，请检查邀请码是否正确"],
    ["the backend's message of a rejection", reject("绑定渠道失败: RPC error: 邀请码不存在"), "邀请码不存在"],
    ["a missing session", reject("绑定渠道失败: 未登录"), "登录已失效，请重新登录"],
  ])("shows %s", async (_name, body, text) => {
    install_fake_commands({ bind_sales_channel: body });
    render_page(<BindChannelPage onBack={vi.fn()} />);
    await userEvent.type(screen.getByLabelText("邀请码"), " qd42 ");
    await userEvent.click(screen.getByRole("button", { name: /确认绑定/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    await userEvent.type(screen.getByLabelText("邀请码"), "x");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("binds the trimmed code and returns after a moment", async () => {
    const shell = install_fake_commands({ bind_sales_channel: () => ({ success: true }) });
    const onBack = vi.fn();
    render_page(<BindChannelPage onBack={onBack} />);
    await userEvent.type(screen.getByLabelText("邀请码"), " qd42 ");
    await userEvent.click(screen.getByRole("button", { name: /确认绑定/ }));
    expect(await screen.findByText("绑定成功")).toBeInTheDocument();
    expect(shell.calls_of("bind_sales_channel")).toEqual([{ params: { sales_invite_code: "qd42" } }]);
    expect(onBack).not.toHaveBeenCalled();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 3000 });
  });
});
