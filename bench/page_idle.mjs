// The page's idle cost in WebKitGTK, the window's engine, with software rendering under Xvfb:
// CPU of WebKitWebProcess and total PSS of the window's processes (MiniBrowser standing for
// the window's own process, and every WebKit process it starts), sampled from /proc.
//
//   xvfb-run -a node bench/page_idle.mjs [--dist DIR]... [--seconds N]
//
// Each --dist is a built page (default web/dist); several are measured one after another in
// the same run, so an older build can stand beside the current one. Per page: a blank page as
// the reference, the entry screen, the home tab idle, and the home tab connected, each after
// a settling pause (10 s: the state dot pulses three times, 6 s, after each change). The page
// talks to the fake command table of the browser tests.
import { readFileSync, readdirSync } from "node:fs";
import { resolve } from "node:path";
import { parseArgs } from "node:util";
import { serve_page } from "../web/e2e/support/server.mjs";
import { webkit_engine } from "../web/e2e/support/engines.mjs";
import { PageUser } from "../web/e2e/support/ui.mjs";
import { WebDriverSession, start_webkit_driver } from "../web/e2e/support/webdriver.mjs";

const { values } = parseArgs({
  options: { dist: { type: "string", multiple: true }, seconds: { type: "string", default: "10" }, settle: { type: "string", default: "10" } },
});
const SECONDS = Number(values.seconds);
const SETTLE_MS = Number(values.settle) * 1000;
const TICKS = 100; // USER_HZ on Linux
const dists = (values.dist ?? [new URL("../web/dist", import.meta.url).pathname]).map((d) => resolve(d));

function processes() {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const fields = stat.slice(close + 2).split(" ");
      out.set(Number(name), { pid: Number(name), comm, ppid: Number(fields[1]), cpu: Number(fields[11]) + Number(fields[12]) });
    } catch {
      /* gone */
    }
  }
  return out;
}

// Every process below the driver: the browser and what it started.
function window_processes(driver_pid) {
  const all = processes();
  const below = new Set([driver_pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all.values()) {
      if (!below.has(p.pid) && below.has(p.ppid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  below.delete(driver_pid);
  return [...below].map((pid) => all.get(pid));
}

function pss_kb(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function sample(driver_pid, label) {
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const before = window_processes(driver_pid);
  const started = performance.now();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const elapsed = (performance.now() - started) / 1000;
  const after = new Map(window_processes(driver_pid).map((p) => [p.pid, p]));
  let web_cpu = 0;
  let all_cpu = 0;
  let pss = 0;
  for (const p of before) {
    const now = after.get(p.pid);
    if (!now) continue;
    const share = ((now.cpu - p.cpu) / TICKS / elapsed) * 100;
    all_cpu += share;
    if (p.comm.startsWith("WebKitWebProces")) web_cpu += share;
    pss += pss_kb(p.pid);
  }
  const names = [...after.values()].map((p) => p.comm).sort().join(", ");
  return { label, web_cpu, all_cpu, pss_mb: pss / 1024, names };
}

console.log(`page idle cost in WebKitGTK (MiniBrowser ${process.env.QV_MINIBROWSER ?? "default"}), ${SECONDS} s samples after ${SETTLE_MS / 1000} s settling`);
console.log("page                          state                 WebKitWebProcess CPU   all processes CPU   total PSS");
for (const dist of dists) {
  const site = await serve_page(dist);
  const driver = await start_webkit_driver();
  const session = await WebDriverSession.open(driver.base);
  await session.set_window(400, 800);
  const user = new PageUser(webkit_engine(session), site.origin);
  const rows = [];
  await session.navigate("about:blank");
  rows.push(await sample(driver.pid, "blank (reference)"));
  await user.open();
  await user.find({ role: "button", name: "游客登录" });
  rows.push(await sample(driver.pid, "entry screen"));
  await user.open({ storage: { jwt: "session-jwt" } });
  await user.find({ role: "button", name: "退出登录" });
  await user.see("智能匹配");
  rows.push(await sample(driver.pid, "home tab idle"));
  await user.press("智能匹配");
  await user.see("已连接到", false);
  rows.push(await sample(driver.pid, "home tab connected"));
  for (const r of rows) {
    console.log(
      `${dist.slice(-28).padEnd(30)}${r.label.padEnd(22)}${`${r.web_cpu.toFixed(1)} %`.padStart(14)}${`${r.all_cpu.toFixed(1)} %`.padStart(20)}${`${r.pss_mb.toFixed(0)} MB`.padStart(12)}`,
    );
  }
  console.log(`  processes: ${rows.at(-1).names}`);
  await session.close().catch(() => {});
  driver.stop();
  await site.close();
}
