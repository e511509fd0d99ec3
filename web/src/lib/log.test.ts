import { describe, expect, it, vi } from "vitest";
import { log } from "@/lib/log";

const JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";

// Everything the page might hand to the console about a payment, a log-in or a session.
const SECRETS = [
  JWT,
  "tunnel-secret",
  "hunter22",
  "864213",
  "CAPTCHA9",
  "pay-token-77",
  "weixin://wxpay/bizpayurl?pr=abc123",
  "cs_live_a1b2c3",
  "user@mail.com",
];

describe("the page's console lines", () => {
  it.each<[string, unknown[]]>([
    ["a checkout answer", [{ payment_platform: "motionpay", qrcode: "weixin://wxpay/bizpayurl?pr=abc123", pay_url: "https://pay.example/p?token=pay-token-77" }]],
    ["a stripe checkout", [{ payment_platform: "stripe", session_url: "https://checkout.example/c/pay/cs_live_a1b2c3" }]],
    ["log-in parameters", [{ params: { email: "user@mail.com", password: "hunter22", captcha_id: "c1", captcha_code: "CAPTCHA9" } }]],
    ["an e-mail code", [{ verify_code: "864213", email: "user@mail.com" }]],
    ["a session token in a text", [`set_jwt_token failed for ${JWT}`]],
    ["a token nested in a user record", [{ user: { id: "1", token: "tunnel-secret", jwt: JWT } }]],
    ["an address with a query in a failure", ["open_url failed:", "Network error: https://pay.example/p?token=pay-token-77"]],
    ["an Error", [new Error(`bad token ${JWT}`)]],
  ])("hide the secrets of %s", (_name, details) => {
    const lines: unknown[][] = [];
    for (const level of ["debug", "info", "warn", "error"] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void lines.push(args));
    }
    log.info("label:", ...details);
    log.error("label:", ...details);
    const written = JSON.stringify(lines);
    for (const secret of SECRETS) expect(written).not.toContain(secret);
    expect(written).toContain("label:");
  });

  it("keeps what is no secret", () => {
    const spy = vi.spyOn(console, "info").mockImplementation(() => {});
    log.info("createPaymentCheckout result:", "motionpay", "qr", { status: "pending", paid_amount: 19.9 });
    expect(spy).toHaveBeenCalledWith("createPaymentCheckout result:", "motionpay", "qr", { status: "pending", paid_amount: 19.9 });
  });
});
