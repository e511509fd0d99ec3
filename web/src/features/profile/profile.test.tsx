import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { ProfileTab } from "@/features/profile/components/ProfileTab";
import { is_guest_email, profile_expiry_text, usage_colour, usage_percent } from "@/features/profile/lib/profile";
import { install_fake_commands, reject, tracked_events, type CommandBody } from "@/testing/fake-commands";
import { make_user } from "@/testing/records";
import { render_page } from "@/testing/render";

describe("profile figures", () => {
  it.each([
    ["u@guest.example", true],
    ["U@GUEST.EXAMPLE", true],
    ["guest.example@mail.com", false],
    ["u@notguest.example", false],
    [null, false],
  ])("guest e-mail %s", (email, guest) => expect(is_guest_email(email, "guest.example")).toBe(guest));

  it.each([
    [0, 0, 0, "#4ECDC4"],
    [100, 70, 70, "#FFE66D"],
    [100, 90, 90, "#FF6B6B"],
    [100, 250, 100, "#FF6B6B"],
  ])("total %d used %d", (total_traffic, used_traffic, percent, colour) => {
    const p = usage_percent(make_user({ total_traffic, used_traffic }));
    expect(p).toBe(percent);
    expect(usage_colour(p)).toBe(colour);
  });

  const now = Date.parse("2026-12-17T00:00:00Z");
  const later = (ms: number) => new Date(now + ms).toISOString();
  it.each([
    [later(30 * 86_400_000 + 5 * 3_600_000), "剩余 30 天"],
    [later(5 * 3_600_000 + 60_000), "剩余 5 小时"],
    [later(40 * 60_000), "即将过期"],
    [later(-1000), "已过期"],
  ])("expiry %s", (at, text) => expect(profile_expiry_text(at, now)).toBe(text));

  it("shows a date beyond 30 days", () => {
    expect(profile_expiry_text(later(31 * 86_400_000 + 1000), now)).toMatch(/^2027\/1\/17$/);
  });
});

describe("ProfileTab", () => {
  function show_profile(table: Record<string, CommandBody>) {
    const shell = install_fake_commands({ get_app_config: () => ({ configs: [] }), ...table });
    const onNavigate = vi.fn();
    render_page(<ProfileTab onNavigate={onNavigate} />);
    return { shell, onNavigate };
  }

  it("shows the account, offers binding to a guest and hides the channel tile once bound", async () => {
    const { shell, onNavigate } = show_profile({
      get_user_info: () =>
        make_user({ id: "1234567890", email: "x@guest.quorvane.net", is_active: true, my_invite_code: "INV9", sales_code: "QD" }),
    });
    expect(await screen.findByText("✓ 已激活")).toBeInTheDocument();
    expect(screen.getByText("12345678...")).toBeInTheDocument();
    expect(screen.getByText("INV9")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /绑定渠道/ })).not.toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: /绑定邮箱/ }));
    await userEvent.click(screen.getByRole("button", { name: /我的订单/ }));
    await userEvent.click(screen.getByRole("button", { name: /购买套餐/ }));
    expect(onNavigate.mock.calls.map((c) => c[0])).toEqual(["bind_email", "orders", "packages"]);
    expect(tracked_events(shell)).toEqual(["page_profile"]);
  });

  it("says in its own words that the user could not be fetched, and nothing stays loading", async () => {
    const { shell } = show_profile({
      get_user_info: reject(
        "获取用户信息失败: Network error: Couldn't connect to server (Failed to connect to 127.0.0.1 port 9: Connection refused)",
      ),
    });
    await waitFor(() => expect(shell.calls_of("get_user_info")).toHaveLength(1));
    const account = screen.getByRole("region", { name: "账户信息" });
    expect(await within(account).findByRole("alert")).toHaveTextContent(/^获取用户信息失败: 暂时无法连接服务器，请稍后再试$/);
    expect(screen.getByText("✗ 加载失败")).toBeInTheDocument();
    expect(document.body).not.toHaveTextContent("加载中");
    expect(document.body).not.toHaveTextContent("Network error");
    const details = screen.getByRole("region", { name: "账户详情" });
    expect(within(details).getAllByText("—").length).toBeGreaterThan(0);
    expect(screen.queryByRole("button", { name: /绑定渠道/ })).not.toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /绑定邮箱/ })).not.toBeInTheDocument();
  });

  it("copies the invite code and shows the Telegram card when configured", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    show_profile({
      get_user_info: () => make_user({ my_invite_code: "INV9", sales_code: null }),
      get_app_config: () => ({ configs: [{ config_key: "tg", config_value: "https://t.me/x" }] }),
    });
    await userEvent.click(await screen.findByRole("button", { name: "复制邀请码" }));
    expect(writeText).toHaveBeenCalledWith("INV9");
    expect(await screen.findByRole("button", { name: /官方 Telegram/ })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /绑定渠道/ })).toBeInTheDocument();
  });
});
