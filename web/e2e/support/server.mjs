// Serves the built page as the desktop client would, with the fake bridge loaded before the
// page's own script.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const DIST = fileURLToPath(new URL("../../dist/", import.meta.url));
const BRIDGE = fileURLToPath(new URL("./fake-bridge.js", import.meta.url));
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".ico": "image/x-icon" };

// `dist`: the built page to serve; an older build can be measured beside the current one.
export async function serve_page(dist = DIST) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    try {
      if (path === "/fake-bridge.js") {
        res.writeHead(200, { "content-type": TYPES[".js"] }).end(await readFile(BRIDGE));
        return;
      }
      const file = join(dist, path === "/" ? "index.html" : path);
      let body = await readFile(file);
      if (file.endsWith("index.html")) {
        body = body.toString().replace("<script", '<script src="/fake-bridge.js"></script><script');
      }
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// The address of the page with a scenario for the fake bridge.
export function page_url(origin, scenario = {}) {
  const fake = Buffer.from(JSON.stringify(scenario)).toString("base64");
  return `${origin}/index.html?fake=${encodeURIComponent(fake)}`;
}
