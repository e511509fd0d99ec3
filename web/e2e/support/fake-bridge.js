// Loaded by the test server before the page's own script: the desktop bridge answers from
// this table, every call is recorded on window.__calls, and a few helpers find elements the
// way a user names them. The query's "fake" parameter (base64 JSON) carries the scenario:
// { storage: {key: text}, commands: {name | "*": {answer} | {reject} | {sequence: [...]}} }.
(() => {
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
  const node = (id, name, extra) => ({
    group_id: id, group_name: name, domain: `${id}.example`, port: 443, agent_protocol: "tcp",
    area: "JP", score: 4.8, tags: ["IPLC"], extra: null, ...extra,
  });
  const nodes = [node("g1", "Tokyo 1"), node("g2", "Osaka 2", { area: "", tags: [] })];
  const user = {
    id: "u1234567890", email: "guest-1@guest.quorvane.net", is_active: true, my_invite_code: "INV42",
    sales_code: null, token: "tunnel", total_traffic: 10737418240, used_traffic: 1073741824,
    remaining_traffic: 9663676416, speed_limit: 0, package_type: 1, expire_at: null,
    last_login_at: "2025-03-04 05:06:07", last_login_ip: "203.0.113.9",
  };
  const table = {
    fetch_domain_items_and_speedtest: () => ({ fastest: null, results: [] }),
    read_channel_from_clipboard: () => ({ success: false, reason: "empty" }),
    track_event: () => ({ success: true }),
    set_jwt_token: () => null,
    guest_register: () => ({ success: true, token: "guest-token" }),
    register_device: () => ({ success: true }),
    get_verification_code: () => ({ captcha_id: `cap-${Date.now()}`, captcha_image: png, expires_in: 300 }),
    get_app_info: () => ({ app_name: "Ximora加速器", app_version: "0.0.1", customer_service_email: "help@example.com" }),
    login: () => ({ success: true, token: "login-token" }),
    get_user_info: () => user,
    get_node_information: () => nodes[0],
    get_all_nodes_information: () => nodes,
    speed_test_batch: () => ({ data: { g1: { delay: 400, success: true }, g2: { delay: 200, success: true } } }),
    speed_fastest: () => ({ data: { result: null } }),
    get_app_config: () => ({ configs: [] }),
    vpn_status: () => ({ connected: false }),
    check_version: () => ({ needs_update: false, force_update: false }),
    vpn_connect: () => null,
    vpn_disconnect: () => null,
    open_url: () => null,
    get_packages: () => [
      { id: "p1", name: "月卡", comment: "30 天", price: 1990, traffic: 107374182400, validDays: 30, packageType: 1, maxPurchase: 0 },
      { id: "p2", name: "季卡", comment: "", price: 4990, traffic: 0, validDays: 90, packageType: 2, maxPurchase: 2 },
    ],
    validate_coupon: () => ({ valid: true, discount_amount: 500, message: null }),
    create_payment_order: () => ({ status: "pending", paid_amount: 19.9, payment_order_id: "po-1" }),
    get_enabled_payment_platforms: () => [{ platform: "motionpay", display_name: "MotionPay", pay_types: ["alipay", "wxpay"] }],
    create_payment_checkout: () => ({ payment_order_id: "po-1", payment_platform: "motionpay", qrcode: "weixin://wxpay/bizpayurl?pr=e2e" }),
    get_payment_order_status: () => ({ payment_order_id: "po-1", status: "completed", is_paid: true, message: null }),
    get_user_payment_orders: () => ({
      orders: [{ id: "o1", order_id: "PKG-1", package_name: "月卡", paid_amount: 19.9, status: "completed", payment_platform: "motionpay", created_at: "2025-03-04 05:06:07" }],
      total_pages: 1,
    }),
    get_my_feedbacks: () => ({ feedbacks: [{ id: "f1", content: "连不上东京节点", status: "resolved", platform: "linux", reply: "已修复", created_at: "2025-03-04T05:06:07Z" }] }),
    submit_feedback: () => null,
    get_my_invitations: () => ({ users: [], total_count: 0, active_count: 0, total_pages: 1 }),
    bind_sales_channel: () => ({ success: true }),
  };

  const param = new URLSearchParams(location.search).get("fake");
  const scenario = param ? JSON.parse(decodeURIComponent(escape(atob(param)))) : {};
  // Every scenario starts as a new installation, with what it stored beforehand.
  localStorage.clear();
  sessionStorage.clear();
  for (const [key, value] of Object.entries(scenario.storage ?? {})) localStorage.setItem(key, value);
  const rules = scenario.commands ?? {};
  const seen = {};

  window.__calls = [];
  // What the page's content security policy stopped: a scenario fails on anything it did not
  // cause on purpose.
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
  );
  // A scenario changes an answer once the page has shown what it waits for.
  window.__set_rule = (cmd, rule) => {
    rules[cmd] = rule;
    seen[cmd] = 0;
  };
  window.quorvane = {
    invoke: async (cmd, args) => {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      await new Promise((r) => setTimeout(r, 20));
      const rule = rules[cmd] ?? (cmd === "track_event" ? undefined : rules["*"]);
      if (rule) {
        const n = (seen[cmd] = (seen[cmd] ?? 0) + 1);
        const step = rule.sequence ? rule.sequence[Math.min(n, rule.sequence.length) - 1] : rule;
        if ("reject" in step) throw step.reject;
        if ("answer" in step) return step.answer;
        if ("merge" in step) return { ...table[cmd](args), ...step.merge };
      }
      if (!table[cmd]) throw `Command ${cmd} not found`;
      return table[cmd](args);
    },
  };

  // Elements by what a user sees: a button or tab by its name, a field by its label, any
  // element by its text. Only shown elements count.
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const squash = (s) => (s ?? "").replace(/\s+/g, " ").trim();
  const name_of = (el) => squash(el.getAttribute("aria-label") || el.textContent || el.getAttribute("title"));
  const matches = (text, q) => (q.exact === false ? text.includes(q.name ?? q.text) : text === (q.name ?? q.text));
  const ROLES = { button: "button,[role=button]", tab: "[role=tab]", option: "[role=option]", dialog: "[role=dialog]", alert: "[role=alert]" };
  window.__find = (q) => {
    const root = q.within ? window.__find(q.within) : document.body;
    if (!root) return null;
    if (q.label) {
      const label = [...root.querySelectorAll("label")].find((l) => squash(l.textContent) === q.label);
      const el = label ? document.getElementById(label.htmlFor) : root.querySelector(`[aria-label="${q.label}"]`);
      return el && shown(el) ? el : null;
    }
    if (q.role) {
      // A button that declares another role (a tab, an option) is not a button to the user.
      const own = (el) => q.role !== "button" || !el.getAttribute("role") || el.getAttribute("role") === "button";
      return [...root.querySelectorAll(ROLES[q.role])].find((el) => own(el) && shown(el) && (q.name === undefined || matches(name_of(el), q))) ?? null;
    }
    const all = [...root.querySelectorAll("*")].filter((el) => shown(el) && matches(squash(el.textContent), q));
    // The innermost element that holds the text.
    return all.find((el) => ![...el.children].some((c) => all.includes(c))) ?? null;
  };
})();
