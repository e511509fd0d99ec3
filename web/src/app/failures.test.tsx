// Every screen with a client whose every command fails: each failure is said on the screen,
// and no button stays busy or disabled for good.
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { HomeShell } from "@/app/home/HomeShell";
import { FeedbackPage } from "@/features/account/components/FeedbackPage";
import { LoginPage } from "@/features/auth/components/LoginPage";
import { PaymentPage } from "@/features/commerce/components/PaymentPage";
import { install_failing_commands } from "@/testing/fake-commands";
import { render_page } from "@/testing/render";

const NO_NETWORK = "Network error: Couldn't resolve host name (Could not resolve host: api.example)";
const SAID = "网络不可用，请检查网络连接后重试";

describe("a client that fails every call", () => {
  it("the connect flow says each failure and can be tried again", async () => {
    const shell = install_failing_commands(`获取用户信息失败: ${NO_NETWORK}`);
    render_page(<HomeShell onLogout={vi.fn()} />);
    const traffic = screen.getByRole("region", { name: "流量概览" });
    expect(await within(traffic).findByRole("alert")).toHaveTextContent(`获取用户信息失败: ${SAID}`);
    // The card itself says why, in the page's words; a new attempt stays possible.
    const card = screen.getByRole("region", { name: "VPN 连接" });
    expect(await within(card).findByRole("alert")).toHaveTextContent(SAID);
    expect(within(card).getByRole("button", { name: "智能匹配" })).toBeEnabled();

    await userEvent.click(within(card).getByRole("button", { name: "选择节点" }));
    const sheet = await screen.findByRole("dialog", { name: "选择节点" });
    expect(await within(sheet).findByRole("alert")).toHaveTextContent(SAID);
    await userEvent.click(within(sheet).getByRole("button", { name: /智能匹配/ }));

    const button = within(card).getByRole("button", { name: "智能匹配" });
    expect(button).toBeEnabled();
    await userEvent.click(button);
    await waitFor(() => expect(within(card).queryByText("处理中...")).not.toBeInTheDocument());
    expect(within(card).getByRole("alert")).toHaveTextContent(SAID);
    expect(button).toBeEnabled();
    expect(document.body).not.toHaveTextContent("Network error");
    expect(shell.calls_of("vpn_connect")).toHaveLength(0);
  });

  it("log-in says the failure and keeps its buttons", async () => {
    install_failing_commands(`获取验证码失败: ${NO_NETWORK}`);
    render_page(<LoginPage onLoginSuccess={vi.fn()} onBack={vi.fn()} />);
    expect(await screen.findByRole("alert")).toHaveTextContent(SAID);
    expect(screen.getByRole("button", { name: "登录" })).toBeEnabled();
    await userEvent.click(screen.getByRole("tab", { name: "注册" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(SAID);
    expect(screen.getByRole("button", { name: "注册" })).toBeEnabled();
  });

  it("payment says each failure and its buttons work again", async () => {
    install_failing_commands("创建订单失败: RPC error: order service down");
    const entry = { id: "p1", name: "月卡", comment: "", price: 1990, traffic: 0, validDays: 30, packageType: 2, maxPurchase: 0 };
    render_page(<PaymentPage selectedPackage={entry} onBack={vi.fn()} onPaymentSuccess={vi.fn()} />);
    await userEvent.type(screen.getByLabelText("优惠码"), "SAVE");
    await userEvent.click(screen.getByRole("button", { name: "使用" }));
    expect(await screen.findByRole("status")).toHaveTextContent("order service down");
    expect(screen.getByRole("button", { name: "使用" })).toBeEnabled();
    await userEvent.click(screen.getByRole("button", { name: /立即支付/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent(/^order service down$/);
    await waitFor(() => expect(screen.getByRole("button", { name: /立即支付/ })).toBeEnabled());
  });

  it("feedback says a failed list and a failed submission", async () => {
    install_failing_commands("获取反馈列表失败: UNAUTHORIZED");
    render_page(<FeedbackPage onBack={vi.fn()} />);
    expect(await screen.findByRole("alert")).toHaveTextContent("加载失败");
    expect(screen.getByText("登录已失效，请重新登录")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "新建反馈" }));
    const dialog = screen.getByRole("dialog", { name: "提交反馈" });
    await userEvent.type(within(dialog).getByLabelText("反馈内容"), "连不上");
    await userEvent.click(within(dialog).getByRole("button", { name: "提交反馈" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("提交反馈失败: 登录已失效，请重新登录");
    expect(within(dialog).getByRole("button", { name: "提交反馈" })).toBeEnabled();
  });
});
