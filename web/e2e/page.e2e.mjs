// The built page in Debian's Chromium with a fake desktop bridge: start-up, guest entry and a
// connect, as a user clicks through them.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const DIST = fileURLToPath(new URL("../dist/", import.meta.url));
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/x-icon" };
const CHROMIUM = process.env.QV_CHROMIUM ?? "/usr/bin/chromium";

let server;
let origin;
let browser;

before(async () => {
  server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(DIST, path === "/" ? "index.html" : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server.close(resolve));
});

// Runs inside the page before its script: the commands answer from this table and every call
// is recorded on window.__calls.
function install_bridge() {
  const node = { group_id: "g1", group_name: "Tokyo 1", domain: "jp.example", port: 443, agent_protocol: "tcp", area: "JP", score: 4.8, tags: ["IPLC"], extra: null };
  const user = { id: "u1", token: "tunnel", total_traffic: 10737418240, used_traffic: 1073741824, remaining_traffic: 9663676416, speed_limit: 0, package_type: 1, expire_at: null, is_active: true };
  const table = {
    fetch_domain_items_and_speedtest: () => ({ fastest: null, results: [] }),
    read_channel_from_clipboard: () => ({ success: false, reason: "empty" }),
    track_event: () => ({ success: true }),
    set_jwt_token: () => null,
    guest_register: () => ({ success: true, token: "guest-token" }),
    register_device: () => ({ success: true }),
    get_user_info: () => user,
    get_node_information: () => node,
    get_all_nodes_information: () => [node],
    speed_test_batch: () => ({ data: { g1: { delay: 200, success: true } } }),
    get_app_config: () => ({ configs: [] }),
    vpn_status: () => ({ connected: false }),
    check_version: () => ({ needs_update: false, force_update: false }),
    vpn_connect: () => null,
    open_url: () => null,
  };
  window.__calls = [];
  window.quorvane = {
    invoke: async (cmd, args) => {
      window.__calls.push({ cmd, args });
      await new Promise((r) => setTimeout(r, 20));
      if (!table[cmd]) throw `Command ${cmd} not found`;
      return table[cmd](args);
    },
  };
}

test("a guest enters, sees the home screen and connects", async () => {
  const page = await browser.newPage({ viewport: { width: 400, height: 800 }, locale: "zh-CN" });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(install_bridge);
  await page.goto(`${origin}/index.html`);

  await page.getByRole("button", { name: "游客登录" }).click();
  await page.getByRole("button", { name: "退出登录" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("jwt")), "guest-token");
  // One node: no smart match, so the connect asks the core, then the backend.
  await page.getByText("未选择节点，系统将自动分配最优节点").waitFor();

  await page.getByRole("button", { name: "智能匹配" }).click();
  await page.getByText("已连接到 Tokyo 1").waitFor();
  const calls = await page.evaluate(() => window.__calls.map((c) => c.cmd));
  assert.ok(calls.includes("vpn_connect"));
  const connect = await page.evaluate(() => window.__calls.find((c) => c.cmd === "vpn_connect").args.params);
  assert.equal(connect.port, "443");
  assert.equal(connect.smart_mode, "smart1");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the page's look: the theme's background and the fixed window size", async () => {
  const page = await browser.newPage({ viewport: { width: 400, height: 800 } });
  await page.addInitScript(install_bridge);
  await page.goto(`${origin}/index.html`);
  await page.getByRole("button", { name: /游客登录|Guest/ }).waitFor();
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundImage);
  assert.match(background, /linear-gradient/);
  assert.equal(await page.title(), "Ximora加速器");
  const icon = await page.evaluate(() => document.querySelector("link[rel=icon]").getAttribute("href"));
  assert.equal(icon, "/favicon.png");
  await page.close();
});
