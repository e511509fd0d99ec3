// A small W3C WebDriver client for WebKitGTK's WebKitWebDriver, which drives MiniBrowser.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const MINIBROWSER = process.env.QV_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

async function free_port() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function start_webkit_driver(binary = process.env.QV_WEBKIT_DRIVER ?? "WebKitWebDriver") {
  const port = await free_port();
  const child = spawn(binary, [`--port=${port}`, "--host=127.0.0.1"], { stdio: ["ignore", "ignore", "inherit"] });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      if ((await fetch(`${base}/status`)).ok) break;
    } catch {
      if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start");
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return { base, pid: child.pid, stop: () => child.kill() };
}

export class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async open(base, args = []) {
    const answer = await send(base, "POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation", ...args] } } },
    });
    return new WebDriverSession(base, answer.sessionId);
  }

  command(method, path, body) {
    return send(this.base, method, `/session/${this.id}${path}`, body);
  }

  navigate(url) {
    return this.command("POST", "/url", { url });
  }

  // Runs a function's source in the page; elements come back as references.
  execute(source, args = []) {
    return this.command("POST", "/execute/sync", { script: `return (${source}).apply(null, arguments)`, args });
  }

  execute_async(source, args = []) {
    return this.command("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1]; Promise.resolve((${source}).apply(null, [...arguments].slice(0, -1))).then(done, (e) => done({ __error: String(e) }));`,
      args,
    });
  }

  click(element) {
    return this.command("POST", `/element/${element[ELEMENT]}/click`, {});
  }

  async type(element, text) {
    await this.command("POST", `/element/${element[ELEMENT]}/clear`, {});
    return this.command("POST", `/element/${element[ELEMENT]}/value`, { text });
  }

  set_window(width, height) {
    return this.command("POST", "/window/rect", { width, height });
  }

  screenshot() {
    return this.command("GET", "/screenshot");
  }

  close() {
    return this.command("DELETE", "");
  }
}

async function send(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok || json?.value?.error) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(json.value).slice(0, 500)}`);
  return json.value;
}
