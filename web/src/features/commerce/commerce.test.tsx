import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { Package } from "@/api/types";
import { PackagesPage } from "@/features/commerce/components/PackagesPage";
import { PaymentPage } from "@/features/commerce/components/PaymentPage";
import {
  card_price,
  order_snapshot,
  package_traffic_text,
  payment_amounts,
  recommended_package,
  validity_text,
} from "@/features/commerce/lib/commerce";
import { format_yuan } from "@/lib/format";
import { install_fake_commands, reject, type CommandBody } from "@/testing/fake-commands";
import { make_user } from "@/testing/records";
import { render_page } from "@/testing/render";

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

function entry(id: string, price: number, extra: Partial<Package> = {}): Package {
  return { id, name: `Plan ${id}`, comment: "", price, traffic: 10 * GiB, validDays: 30, packageType: 1, maxPurchase: 0, ...extra };
}

describe("package figures", () => {
  it.each([
    [1990, "¥19.90"],
    [2000, "¥20"],
    [5, "¥0.05"],
    [0, "¥0"],
  ])("card price of %d cents", (cents, text) => expect(card_price(cents)).toBe(text));

  it.each([
    [0, "不限流量"],
    [512 * MiB, "512 MB"],
    [1.5 * GiB, "2 GB"],
    [GiB, "1 GB"],
  ])("traffic %d", (bytes, text) => expect(package_traffic_text(bytes)).toBe(text));

  it.each([
    [365, "1 年"],
    [729, "1 年"],
    [60, "2 个月"],
    [29, "29 天"],
    [0, "0 天"],
  ])("validity %d days", (days, text) => expect(validity_text(days)).toBe(text));

  it.each([
    [[], null],
    [[entry("a", 100)], "a"],
    [[entry("a", 300), entry("b", 100), entry("c", 100)], "c"],
  ])("recommendation %#", (list, id) => expect(recommended_package(list)?.id ?? null).toBe(id));

  it("writes the snapshot compactly in its fixed order", () => {
    expect(order_snapshot(entry("7", 1990, { name: "月付", traffic: 0, validDays: 30 }))).toBe(
      '{"package_id":"7","package_name":"月付","traffic_size":0,"valid_days":30,"price":1990}',
    );
  });

  it.each([
    [1990, 0, 19.9, "¥19.90", false],
    [1990, 25, 0, "¥0.00", true],
    [0, 0, 0, "¥0.00", true],
    [1000, 2.5, 7.5, "¥7.50", false],
  ])("price %d less %d", (price, discount, final, shown, free) => {
    const amounts = payment_amounts(price, discount);
    expect(amounts.final).toBe(final);
    expect(format_yuan(amounts.final)).toBe(shown);
    expect(amounts.free).toBe(free);
  });

  it.each([
    [1.005, "¥1.01"],
    [0.125, "¥0.13"],
    [19.9, "¥19.90"],
  ])("rounds %d half up", (yuan, text) => expect(format_yuan(yuan)).toBe(text));
});

describe("PackagesPage", () => {
  it("recommends a package and confirms a purchase with the account's state", async () => {
    install_fake_commands({
      get_packages: () => [entry("a", 300), entry("b", 100, { maxPurchase: 2 }), entry("c", 100, { packageType: 2, validDays: 365 })],
      get_user_info: () => make_user({ remaining_traffic: 1.5 * GiB, expire_at: null }),
    });
    const onNavigateToPayment = vi.fn();
    render_page(<PackagesPage onBack={vi.fn()} onNavigateToPayment={onNavigateToPayment} />);
    const c = await screen.findByRole("article", { name: "Plan c" });
    expect(within(c).getByText("热门推荐")).toBeInTheDocument();
    expect(within(c).getByText("1 年")).toBeInTheDocument();
    expect(within(screen.getByRole("article", { name: "Plan b" })).getByText("限购2次")).toBeInTheDocument();
    await userEvent.click(within(c).getByRole("button", { name: /立即购买/ }));
    const dialog = screen.getByRole("dialog", { name: "确认购买" });
    expect(within(dialog).getByText("1.50 GB")).toBeInTheDocument();
    expect(within(dialog).getByText("-")).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("button", { name: "确认购买" }));
    expect(onNavigateToPayment).toHaveBeenCalledWith(expect.objectContaining({ id: "c", price: 100 }));
  });

  it("shows a failed load and loads again on request", async () => {
    const shell = install_fake_commands({ get_packages: reject("获取套餐列表失败: UNAUTHORIZED"), get_user_info: reject("x") });
    render_page(<PackagesPage onBack={vi.fn()} onNavigateToPayment={vi.fn()} />);
    expect(await screen.findByRole("alert")).toHaveTextContent("登录已失效，请重新登录");
    shell.set("get_packages", () => []);
    await userEvent.click(screen.getByRole("button", { name: "重新加载" }));
    expect(await screen.findByText("暂无可用套餐")).toBeInTheDocument();
  });
});

describe("PaymentPage", () => {
  function show_payment(table: Record<string, CommandBody>, chosen = entry("p1", 1990)) {
    const shell = install_fake_commands({ open_url: () => null, ...table });
    const onPaymentSuccess = vi.fn();
    render_page(<PaymentPage selectedPackage={chosen} onBack={vi.fn()} onPaymentSuccess={onPaymentSuccess} />);
    return { shell, onPaymentSuccess };
  }

  it("applies a coupon larger than the price and claims the order for free with it", async () => {
    const { shell, onPaymentSuccess } = show_payment({
      validate_coupon: () => ({ valid: true, discount_amount: 5000, message: null }),
      create_payment_order: () => ({ status: "completed", paid_amount: 0, payment_order_id: "po1" }),
    });
    await userEvent.type(screen.getByLabelText("优惠码"), " save50 ");
    await userEvent.click(screen.getByRole("button", { name: "使用" }));
    expect(await screen.findByRole("status")).toHaveTextContent("优惠券验证成功");
    expect(shell.calls_of("validate_coupon")).toEqual([{ params: { coupon_code: "SAVE50", order_amount: 19.9 } }]);
    expect(screen.getByLabelText("优惠码")).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: /确认领取/ }));
    await waitFor(() => expect(onPaymentSuccess).toHaveBeenCalledTimes(1));
    const order = shell.calls_of("create_payment_order")[0].params as Record<string, unknown>;
    expect(order).toMatchObject({ original_amount: 19.9, coupon_code: "SAVE50" });
    expect(order.order_id).toMatch(/^PKG-\d+$/);
    expect(shell.calls_of("get_enabled_payment_platforms")).toHaveLength(0);
  });

  it("opens stripe's checkout directly without polling", async () => {
    const { shell } = show_payment({
      create_payment_order: () => ({ status: "pending", paid_amount: 19.9, payment_order_id: "po1" }),
      get_enabled_payment_platforms: () => [{ platform: "stripe", display_name: "Card", pay_types: [] }],
      create_payment_checkout: () => ({ payment_order_id: "po1", payment_platform: "stripe", session_url: "https://pay.example/s" }),
    });
    await userEvent.click(screen.getByRole("button", { name: /立即支付/ }));
    await waitFor(() => expect(shell.calls_of("open_url")).toEqual([{ url: "https://pay.example/s" }]));
    expect(shell.calls_of("create_payment_checkout")).toEqual([{ params: { payment_order_id: "po1" } }]);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("names a motionpay answer without payment details", async () => {
    show_payment({
      create_payment_order: () => ({ status: "pending", paid_amount: 19.9, payment_order_id: "po1" }),
      get_enabled_payment_platforms: () => [{ platform: "stripe" }, { platform: "motionpay" }],
      create_payment_checkout: () => ({ payment_platform: "motionpay", qrcode: null, pay_url: null }),
    });
    await userEvent.click(screen.getByRole("button", { name: /立即支付/ }));
    await userEvent.click(await screen.findByRole("button", { name: "微信支付" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Error: 未获取到支付信息");
  });

  it("shows the QR code and moves on once the order is paid", async () => {
    let paid = false;
    const { shell, onPaymentSuccess } = show_payment({
      create_payment_order: () => ({ status: "pending", paid_amount: 19.9, payment_order_id: "po1" }),
      get_enabled_payment_platforms: () => [{ platform: "motionpay" }],
      create_payment_checkout: () => ({ payment_platform: "motionpay", qrcode: "weixin://wxpay/x" }),
      get_payment_order_status: () => ({ is_paid: paid }),
    });
    await userEvent.click(screen.getByRole("button", { name: /立即支付/ }));
    await userEvent.click(await screen.findByRole("button", { name: "微信支付" }));
    const sheet = await screen.findByRole("dialog", { name: "微信支付" });
    expect(within(sheet).getByText("¥19.90")).toBeInTheDocument();
    expect(shell.calls_of("create_payment_checkout")).toEqual([{ params: { payment_order_id: "po1", payment_type: "wxpay" } }]);
    paid = true;
    await waitFor(() => expect(onPaymentSuccess).toHaveBeenCalledTimes(1), { timeout: 5000 });
    expect(shell.calls_of("get_payment_order_status")).toEqual([{ paymentOrderId: "po1" }]);
  });

  it("does nothing more for an unpaid order that costs nothing, and reports no platforms", async () => {
    const { shell } = show_payment({
      create_payment_order: () => ({ status: "pending", paid_amount: 0, payment_order_id: "po1" }),
      get_enabled_payment_platforms: () => [],
    });
    await userEvent.click(screen.getByRole("button", { name: /立即支付/ }));
    await waitFor(() => expect(screen.getByRole("button", { name: /立即支付/ })).toBeEnabled());
    expect(shell.calls_of("get_enabled_payment_platforms")).toHaveLength(0);
    shell.set("create_payment_order", () => ({ status: "pending", paid_amount: 1, payment_order_id: "po2" }));
    await userEvent.click(screen.getByRole("button", { name: /立即支付/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent("暂无可用的支付方式");
    const ids = shell.calls_of("create_payment_order").map((c) => (c.params as { order_id: string }).order_id);
    expect(ids).toHaveLength(2);
  });
});
