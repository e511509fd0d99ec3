import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { BindEmailPage } from "@/features/auth/components/BindEmailPage";
import { EntryPage } from "@/features/auth/components/EntryPage";
import { LoginPage } from "@/features/auth/components/LoginPage";
import { captcha_src, is_bind_email, is_login_email } from "@/features/auth/lib/validation";
import { install_fake_commands, reject, tracked_events, type CommandBody } from "@/testing/fake-commands";
import { render_page } from "@/testing/render";

describe("e-mail patterns and captcha pictures", () => {
  it.each([
    ["a@b.cn", true, true],
    ["first.last-1@mail.example.com", true, true],
    ["a@b.c", false, true],
    ["a+tag@b.cn", false, true],
    ["a@b", false, false],
    ["@b.cn", false, false],
    ["a@b.c1", false, false],
  ])("%s: log-in %s, binding %s", (email, login, bind) => {
    expect(is_login_email(email)).toBe(login);
    expect(is_bind_email(email)).toBe(bind);
  });

  it.each([
    ["iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data:image/jpeg;base64,/9j/", "data:image/jpeg;base64,/9j/"],
  ])("%s", (image, src) => expect(captcha_src(image)).toBe(src));
});

describe("EntryPage", () => {
  function show_entry(guest_register: CommandBody) {
    const shell = install_fake_commands({ guest_register, register_device: () => ({ success: true }) });
    const onGuestLogin = vi.fn();
    render_page(<EntryPage onGuestLogin={onGuestLogin} onNavigateToLogin={vi.fn()} onNavigateToRegister={vi.fn()} />);
    return { shell, onGuestLogin };
  }

  it("registers a guest with the device id and channel code, then hands the token over", async () => {
    localStorage.setItem("device_id", "dev-1");
    localStorage.setItem("channel_invite_code", "QD42");
    const { shell, onGuestLogin } = show_entry(() => ({ success: true, token: "guest-token" }));
    await userEvent.click(screen.getByRole("button", { name: "游客登录" }));
    await waitFor(() => expect(onGuestLogin).toHaveBeenCalledWith("guest-token"));
    expect(shell.calls_of("guest_register")).toEqual([{ params: { device_id: "dev-1", sales_invite_code: "QD42" } }]);
    expect(localStorage.getItem("jwt")).toBe("guest-token");
    expect(shell.calls_of("set_jwt_token")).toEqual([{ token: "guest-token" }]);
    await waitFor(() =>
      expect(shell.calls_of("register_device")).toEqual([
        { params: { os: expect.any(String), device_id: "dev-1", app_version: "0.0.1", is_emulator: false } },
      ]),
    );
    expect(tracked_events(shell)).toContain("action_guest_login");
  });

  it.each([
    ["success without a token shows the message", () => ({ success: true, message: "设备已封禁" }), "设备已封禁"],
    ["a refusal without a message", () => ({ success: false }), "游客注册失败"],
    ["a rejected command", reject("游客注册失败: Network error: refused"), "游客注册失败，请重试"],
  ])("%s", async (_name, body, text) => {
    const { shell, onGuestLogin } = show_entry(body);
    await userEvent.click(screen.getByRole("button", { name: "游客登录" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(localStorage.getItem("jwt")).toBeNull();
    expect(shell.calls_of("set_jwt_token")).toHaveLength(0);
    expect(onGuestLogin).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "游客登录" })).toBeEnabled();
  });
});

describe("LoginPage", () => {
  function show_login(table: Record<string, CommandBody> = {}, initialMode: "login" | "register" = "login") {
    const shell = install_fake_commands({
      get_verification_code: () => ({ captcha_id: "cap-1", captcha_image: "iVBORw0KGgo=" }),
      get_app_info: () => ({ app_name: "Ximora加速器", app_version: "0.0.1", customer_service_email: "help@example.com" }),
      ...table,
    });
    const onLoginSuccess = vi.fn();
    render_page(<LoginPage onLoginSuccess={onLoginSuccess} initialMode={initialMode} onBack={vi.fn()} />);
    return { shell, onLoginSuccess };
  }

  const type_into = async (label: string, text: string) => {
    const field = screen.getByLabelText(label);
    await userEvent.clear(field);
    if (text) await userEvent.type(field, text);
  };

  it("loads a captcha at mount and shows bare Base64 as a PNG picture with the support address", async () => {
    const { shell } = show_login();
    expect(await screen.findByRole("img", { name: "验证码" })).toHaveAttribute(
      "src",
      "data:image/png;base64,iVBORw0KGgo=",
    );
    expect(screen.getByRole("link", { name: "help@example.com" })).toHaveAttribute("href", "mailto:help@example.com");
    expect(tracked_events(shell)).toEqual(["page_login"]);
  });

  it("names a captcha answer without a picture a format error", async () => {
    show_login({ get_verification_code: () => ({ captcha_id: "cap-1" }) });
    expect(await screen.findByRole("alert")).toHaveTextContent("验证码响应格式错误");
    expect(screen.queryByRole("img", { name: "验证码" })).not.toBeInTheDocument();
  });

  it.each([
    ["", "secret1", "abcd", "请填写完整信息"],
    ["user@mail", "secret1", "abcd", "请输入正确的邮箱地址"],
    ["user@mail.com", "12345", "abcd", "密码长度需为6-12位"],
    ["user@mail.com", "1234567890123", "abcd", "密码长度需为6-12位"],
  ])("refuses %s / %s before calling anything", async (email, password, captcha, text) => {
    const { shell } = show_login({ login: () => ({ success: true, token: "t" }) });
    await screen.findByRole("img", { name: "验证码" });
    await type_into("邮箱", email);
    await type_into("密码", password);
    await type_into("验证码", captcha);
    await userEvent.click(screen.getByRole("button", { name: "登录" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(shell.calls_of("login")).toHaveLength(0);
  });

  async function fill_login() {
    await screen.findByRole("img", { name: "验证码" });
    await type_into("邮箱", "user@mail.com");
    await type_into("密码", "secret1");
    await type_into("验证码", "ab12");
  }

  it("logs in on Enter, keeps the token and hands it to the client before leaving", async () => {
    const { shell, onLoginSuccess } = show_login({ login: () => ({ success: true, token: "session-1" }) });
    await fill_login();
    await userEvent.type(screen.getByLabelText("验证码"), "{Enter}");
    await waitFor(() => expect(onLoginSuccess).toHaveBeenCalledWith("session-1"));
    expect(shell.calls_of("login")).toEqual([
      { params: { email: "user@mail.com", password: "secret1", captcha_id: "cap-1", captcha_code: "ab12" } },
    ]);
    expect(localStorage.getItem("jwt")).toBe("session-1");
    expect(shell.calls_of("set_jwt_token")).toEqual([{ token: "session-1" }]);
    const login_event = shell.calls_of("track_event").find((c) => (c.params as { event: string }).event === "action_login");
    expect(JSON.parse((login_event!.params as { data: string }).data)).toEqual({ email: "user@mail.com" });
  });

  it.each([
    ["the backend's message of a rejection", reject("登录失败: RPC error: 验证码错误"), "验证码错误"],
    ["wrong credentials in its own words", reject("登录失败: UNAUTHORIZED"), "邮箱或密码错误"],
    ["no network", reject("登录失败: Network error: Couldn't resolve host name (Could not resolve host: api.example)"), "网络不可用，请检查网络连接后重试"],
    ["a time-out", reject("登录失败: Network error: Timeout was reached"), "请求超时，请稍后再试"],
    ["a service that does not answer", reject("登录失败: Network error: Couldn't connect to server"), "暂时无法连接服务器，请稍后再试"],
    ["a failing service", reject("登录失败: HTTP 502 Bad Gateway: <html>"), "暂时无法连接服务器，请稍后再试"],
    ["the fixed text for a refusal", () => ({ success: false, message: "wrong password" }), "登录失败"],
  ])("shows %s and loads a fresh captcha", async (_name, body, text) => {
    const { onLoginSuccess, shell } = show_login({ login: body });
    await fill_login();
    await userEvent.click(screen.getByRole("button", { name: "登录" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(new RegExp(`^${text}$`));
    expect(onLoginSuccess).not.toHaveBeenCalled();
    await waitFor(() => expect(shell.calls_of("get_verification_code")).toHaveLength(2));
    expect(screen.getByLabelText("验证码")).toHaveValue("");
    expect(screen.getByRole("alert")).toHaveTextContent(new RegExp(`^${text}$`));
  });

  it("names a known failure in the chosen language", async () => {
    const { i18next } = await import("@/i18n");
    await i18next.changeLanguage("en");
    show_login({ login: reject("登录失败: UNAUTHORIZED") });
    await screen.findByRole("img", { name: "Captcha" });
    await type_into("Email", "user@mail.com");
    await type_into("Password", "secret1");
    await type_into("Captcha", "ab12");
    await userEvent.click(screen.getByRole("button", { name: "Login" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Wrong e-mail or password");
  });

  it("registers only after a code was sent in this tab, with the channel code", async () => {
    localStorage.setItem("channel_invite_code", "QD42");
    const { shell, onLoginSuccess } = show_login(
      {
        send_email_verification: () => ({ success: true }),
        register: () => ({ success: true, token: "new-user" }),
      },
      "register",
    );
    await fill_login();
    await type_into("确认密码", "secret1");
    const send = screen.getByRole("button", { name: "发送验证码" });
    await userEvent.click(send);
    expect(await screen.findByText("验证码已发送到您的邮箱，请查收")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "已发送" })).toBeDisabled();
    expect(shell.calls_of("send_email_verification")).toEqual([
      { params: { email: "user@mail.com", captcha_id: "cap-1", captcha_code: "ab12" } },
    ]);
    await type_into("邮箱验证码", "889900");
    await userEvent.click(screen.getByRole("button", { name: "注册" }));
    await waitFor(() => expect(onLoginSuccess).toHaveBeenCalledWith("new-user"));
    expect(shell.calls_of("register")).toEqual([
      { params: { email: "user@mail.com", password: "secret1", verify_code: "889900", sales_invite_code: "QD42" } },
    ]);
    expect(localStorage.getItem("jwt")).toBe("new-user");
  });

  it("forgets a sent code when the tab changes", async () => {
    const { shell } = show_login({ send_email_verification: () => ({ success: true }) }, "register");
    await fill_login();
    await type_into("确认密码", "secret1");
    await userEvent.click(screen.getByRole("button", { name: "发送验证码" }));
    await screen.findByRole("button", { name: "已发送" });
    await userEvent.click(screen.getByRole("tab", { name: "登录" }));
    await userEvent.click(screen.getByRole("tab", { name: "注册" }));
    expect(screen.getByLabelText("验证码")).toHaveValue("");
    expect(screen.getByLabelText("邮箱")).toHaveValue("user@mail.com");
    expect(screen.getByLabelText("邮箱验证码")).toBeDisabled();
    expect(screen.getByLabelText("邮箱验证码")).toHaveValue("");
    expect(screen.queryByText("验证码已发送到您的邮箱，请查收")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "发送验证码" })).toBeDisabled();
    expect(tracked_events(shell)).toEqual(["page_login", "page_login", "page_register"]);
  });

  it("needs a sent code when every field is filled", async () => {
    const { shell } = show_login({}, "register");
    await fill_login();
    await type_into("确认密码", "secret1");
    // The code field stays disabled until a code was sent; a user cannot type into it.
    expect(screen.getByLabelText("邮箱验证码")).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: "注册" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("请填写完整信息");
    expect(shell.calls_of("register")).toHaveLength(0);
  });

  it("switches the language, keeps the choice and names it", async () => {
    show_login();
    await userEvent.click(screen.getByRole("button", { name: "中文" }));
    expect(await screen.findByRole("tab", { name: "Login" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "English" })).toBeInTheDocument();
    expect(localStorage.getItem("language")).toBe("en");
  });
});

describe("BindEmailPage", () => {
  function show_bind(table: Record<string, CommandBody>) {
    const shell = install_fake_commands({
      get_verification_code: () => ({ captcha_id: "cap-9", captcha_image: "data:image/png;base64,AA" }),
      ...table,
    });
    const onBack = vi.fn();
    render_page(<BindEmailPage onBack={onBack} />);
    return { shell, onBack };
  }

  const fill = async (email: string) => {
    await screen.findByRole("img", { name: "验证码" });
    await userEvent.type(screen.getByLabelText("邮箱"), email);
    await userEvent.type(screen.getByLabelText("设置密码"), "pa ss1");
    await userEvent.type(screen.getByLabelText("图片验证码"), " xy ");
    await userEvent.type(screen.getByLabelText("邮箱验证码"), " 4321 ");
  };

  it("binds with trimmed texts, adopts the new token and returns shortly after", async () => {
    const { shell, onBack } = show_bind({ bind_email: () => ({ success: false, token: "bound", message: null }) });
    expect(screen.getByLabelText("邮箱")).toHaveValue("");
    await fill(" a@b.c ");
    await userEvent.click(screen.getByRole("button", { name: "确认绑定" }));
    expect(await screen.findByRole("status")).toHaveTextContent("绑定成功");
    expect(shell.calls_of("bind_email")).toEqual([{ params: { email: "a@b.c", password: "pa ss1", verify_code: "4321" } }]);
    expect(localStorage.getItem("jwt")).toBe("bound");
    expect(shell.calls_of("set_jwt_token")).toEqual([{ token: "bound" }]);
    expect(onBack).not.toHaveBeenCalled();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 2000 });
  });

  it("shows the backend's refusal in its own words and loads a new captcha", async () => {
    const { shell, onBack } = show_bind({ bind_email: reject("绑定邮箱失败: RPC error: code expired") });
    await fill("a@b.cn");
    await userEvent.click(screen.getByRole("button", { name: "确认绑定" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(/^code expired$/);
    await waitFor(() => expect(shell.calls_of("get_verification_code")).toHaveLength(2));
    expect(screen.getByRole("alert")).toHaveTextContent(/^code expired$/);
    expect(onBack).not.toHaveBeenCalled();
  });

  it("sends the code with the answer's message as notice, and refuses a bad address", async () => {
    const { shell } = show_bind({ send_email_verification: () => ({ success: true, message: "已发送至邮箱" }) });
    await fill("bad@address");
    await userEvent.click(screen.getByRole("button", { name: "发送验证码" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("邮箱格式不正确");
    expect(shell.calls_of("send_email_verification")).toHaveLength(0);
    await userEvent.type(screen.getByLabelText("邮箱"), ".cn");
    await userEvent.click(screen.getByRole("button", { name: "发送验证码" }));
    expect(await screen.findByRole("status")).toHaveTextContent("已发送至邮箱");
    expect(shell.calls_of("send_email_verification")).toEqual([
      { params: { email: "bad@address.cn", captcha_id: "cap-9", captcha_code: "xy" } },
    ]);
  });
});
