// What a user does with the page, written once and run in Chromium and in WebKitGTK.
import assert from "node:assert/strict";

const SIGNED_IN = { storage: { jwt: "session-jwt" } };
const pad = (n) => String(n).padStart(2, "0");
// The backend's own form, in local time.
const backend_time = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};

// Endless animations keep a software-rendered window busy while nothing happens.
const no_endless_animation = () =>
  document
    .getAnimations()
    .filter((a) => a.playState === "running" && a.effect && a.effect.getComputedTiming().iterations === Infinity).length === 0;

async function home(user, scenario = SIGNED_IN) {
  await user.open(scenario);
  await user.find({ role: "button", name: "退出登录" });
}

export const scenarios = [
  {
    name: "a guest enters, sees the home screen and connects",
    async run(user) {
      await user.open();
      await user.press("游客登录");
      await user.find({ role: "button", name: "退出登录" });
      assert.equal(await user.evaluate(() => localStorage.getItem("jwt")), "guest-token");
      await user.see("已智能匹配最佳节点，点击连接开始");
      await user.see("Osaka 2");
      await user.press("智能匹配");
      await user.see("已连接到 Osaka 2");
      const [connect] = await user.calls("vpn_connect");
      assert.deepEqual(connect.params, {
        domain: "g2.example",
        port: "443",
        group_name: "Osaka 2",
        agent_protocol: "tcp",
        user_token: "tunnel",
        smart_mode: "smart1",
        extra: null,
        speed_limit: 0,
      });
      // The latency test went to the nodes with the node token, not the session token.
      const batches = await user.calls("speed_test_batch");
      assert.deepEqual(batches[0].params.servers.map((s) => s.token), ["tunnel", "tunnel"]);
      assert.ok(!JSON.stringify(batches).includes("guest-token"));
      await user.wait_until(no_endless_animation, "no endless animation once connected");
    },
  },
  {
    name: "a wrong password is said in the user's words, a new captcha comes, the next try logs in",
    async run(user) {
      await user.open({
        commands: { login: { sequence: [{ reject: "登录失败: UNAUTHORIZED" }, { answer: { success: true, token: "login-token" } }] } },
      });
      await user.press("登录");
      await user.find({ role: "tab", name: "登录" });
      await user.fill("邮箱", "user@mail.com");
      await user.fill("密码", "secret1");
      await user.find({ text: "点击图片可刷新验证码" });
      await user.fill("验证码", "ab12");
      await user.press("登录");
      await user.see("邮箱或密码错误");
      await user.wait_until((n) => window.__calls.filter((c) => c.cmd === "get_verification_code").length === n, "a fresh captcha", 2);
      assert.equal(await user.evaluate(() => document.getElementById("login-captcha").value), "");
      await user.fill("验证码", "cd34");
      await user.press("登录");
      await user.find({ role: "button", name: "退出登录" });
      assert.equal(await user.evaluate(() => localStorage.getItem("jwt")), "login-token");
      const logins = await user.calls("login");
      assert.deepEqual(logins.map((c) => c.params.captcha_code), ["ab12", "cd34"]);
    },
  },
  {
    name: "an account that expired yesterday shows as expired, and connecting opens the quota dialog",
    async run(user) {
      const yesterday = backend_time(Date.now() - 86_400_000);
      await home(user, { ...SIGNED_IN, commands: { get_user_info: { merge: { expire_at: yesterday } } } });
      const card = { role: "dialog" };
      await user.see("有效期");
      await user.see("已过期", true);
      await user.press("智能匹配");
      await user.find({ ...card, name: "套餐已过期" });
      await user.see("您的套餐已过期，请购买新套餐后继续使用。");
      assert.deepEqual(await user.calls("vpn_connect"), []);
      await user.press("取消");
      assert.ok(await user.absent("您的套餐已过期"));
    },
  },
  {
    name: "the node selector shows latencies and takes a hand pick",
    async run(user) {
      await home(user);
      await user.see("已智能匹配最佳节点，点击连接开始");
      await user.press("选择节点");
      const sheet = { role: "dialog", name: "选择节点" };
      await user.find(sheet);
      await user.find({ text: "100ms 良好", within: sheet });
      await user.find({ text: "50ms 优秀", within: sheet });
      await user.find({ text: "未知区域", exact: false, within: sheet });
      await user.press("Tokyo 1", "option");
      await user.see("已选择节点，点击连接开始");
      await user.press("开始连接");
      await user.see("已连接到 Tokyo 1");
    },
  },
  {
    name: "the profile tab, with the tab bar in view and each tab starting at its top",
    async run(user) {
      await home(user);
      const bar_in_view = () => {
        const bar = document.querySelector("nav[role=tablist]").getBoundingClientRect();
        return bar.top >= 0 && bar.bottom <= window.innerHeight && document.scrollingElement.scrollHeight <= window.innerHeight + 1;
      };
      await user.see("代理模式");
      assert.equal(await user.evaluate(bar_in_view), true);
      await user.evaluate(() => {
        document.querySelector("[data-testid=tab-scroller]").scrollTop = 10_000;
      });
      assert.ok((await user.evaluate(() => document.querySelector("[data-testid=tab-scroller]").scrollTop)) > 0);
      await user.press("我的", "tab");
      await user.see("guest-1@guest.quorvane.net");
      await user.see("✓ 已激活");
      await user.find({ role: "button", name: "绑定邮箱" });
      await user.see("INV42");
      await user.see("2025/03/04 05:06");
      assert.equal(await user.evaluate(() => document.querySelector("[data-testid=tab-scroller]").scrollTop), 0);
      assert.equal(await user.evaluate(bar_in_view), true);
    },
  },
  {
    name: "packages, a QR payment and the orders page",
    async run(user) {
      // Unpaid until the test has seen the waiting QR dialog, however slow the engine is.
      await home(user, { ...SIGNED_IN, commands: { get_payment_order_status: { answer: { is_paid: false } } } });
      await user.press("我的", "tab");
      await user.press(/购买套餐/);
      await user.see("选择最适合您的流量方案");
      await user.see("热门推荐");
      await user.see("¥19.90");
      await user.see("100 GB");
      await user.press(/立即购买/);
      const confirm = { role: "dialog", name: "确认购买" };
      await user.find({ text: "9.00 GB", within: confirm });
      await user.press("确认购买", "button", confirm);
      await user.see("确认订单");
      await user.fill("优惠码", "save5");
      await user.press("使用");
      await user.see("优惠券验证成功");
      await user.see("¥14.90");
      await user.press(/立即支付/);
      await user.press("微信支付");
      const qr = { role: "dialog", name: "微信支付" };
      await user.find({ text: "等待支付中...", within: qr });
      await user.evaluate(() => window.__set_rule("get_payment_order_status", { answer: { is_paid: true } }));
      await user.see("我的订单");
      await user.see("订单号: PKG-1");
      // Paid ends the poll: no status request after the one that said so.
      const polled = (await user.calls("get_payment_order_status")).length;
      await new Promise((r) => setTimeout(r, 3500));
      assert.equal((await user.calls("get_payment_order_status")).length, polled);
      const [order] = await user.calls("create_payment_order");
      assert.equal(order.params.coupon_code, "SAVE5");
      assert.deepEqual((await user.calls("create_payment_checkout"))[0].params, { payment_order_id: "po-1", payment_type: "wxpay" });
    },
  },
  {
    name: "feedback: the list, one item in full and a new submission",
    async run(user) {
      await home(user);
      await user.press("我的", "tab");
      await user.press(/用户反馈/);
      await user.see("连不上东京节点");
      await user.see("已回复");
      await user.press("连不上东京节点");
      const detail = { role: "dialog", name: "反馈内容" };
      await user.find({ text: "已修复", within: detail });
      await user.press("关闭", "button", detail);
      await user.press("新建反馈");
      const composer = { role: "dialog", name: "提交反馈" };
      await user.fill("反馈内容", "  测速失败 ");
      await user.press("提交反馈", "button", composer);
      await user.wait_until(() => window.__calls.filter((c) => c.cmd === "get_my_feedbacks").length === 2, "the list loaded again");
      const [sent] = await user.calls("submit_feedback");
      assert.deepEqual(sent.params, { platform: "linux", content: "测速失败" });
      assert.ok(await user.absent("我们会认真阅读您的建议"));
    },
  },
  {
    name: "the theme and the language switch",
    async run(user) {
      await user.open();
      await user.see("选择进入方式");
      const look = await user.evaluate(() => [getComputedStyle(document.body).backgroundImage, document.title]);
      assert.match(look[0], /linear-gradient/);
      assert.equal(look[1], "Ximora加速器");
      await home(user);
      await user.press("中文");
      await user.find({ role: "button", name: "Log out" });
      await user.see("Proxy Mode");
      await user.find({ role: "tab", name: "加速" });
      assert.equal(await user.evaluate(() => localStorage.getItem("language")), "en");
      await user.press("English");
      await user.find({ role: "button", name: "退出登录" });
    },
  },
  {
    name: "with every command failing, each screen says so",
    async run(user) {
      // Only handing over the stored session token still works.
      const down = { commands: { "*": { reject: "Network error: Couldn't resolve host name" }, set_jwt_token: { answer: null } } };
      await user.open(down);
      await user.press("游客登录");
      await user.see("游客注册失败，请重试");
      await home(user, { ...SIGNED_IN, ...down });
      await user.see("获取用户信息失败: 网络不可用，请检查网络连接后重试");
      // The connection card says why in the page's own words, and the node list the same.
      await user.find({ text: "网络不可用，请检查网络连接后重试", within: { label: "VPN 连接" } });
      await user.press("选择节点");
      await user.find({ text: "网络不可用，请检查网络连接后重试", within: { role: "dialog", name: "选择节点" } });
      assert.ok(await user.absent("Network error"));
    },
  },
  {
    name: "the page runs no script and loads nothing that is not its own",
    async run(user) {
      await user.open();
      await user.see("选择进入方式");
      // The policy comes with the page itself, before its script.
      const policy = await user.evaluate(
        () => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? "",
      );
      assert.match(policy, /default-src 'none'/);
      const blocked = await user.evaluate(async () => {
        const script = document.createElement("script");
        script.textContent = "window.__inline_ran = true";
        document.head.append(script);
        const image = new Image();
        image.src = "http://elsewhere.invalid/tracker.png";
        document.body.append(image);
        const frame = document.createElement("iframe");
        frame.src = "http://elsewhere.invalid/page.html";
        document.body.append(frame);
        await new Promise((r) => setTimeout(r, 500));
        const seen = { inline: window.__inline_ran === true, violations: [...window.__violations] };
        window.__violations.length = 0;
        image.remove();
        frame.remove();
        return seen;
      });
      assert.equal(blocked.inline, false);
      for (const directive of ["script-src", "img-src", "frame-src"]) {
        assert.ok(blocked.violations.some((v) => v.startsWith(directive)), `${directive}: ${blocked.violations}`);
      }
    },
  },
];
