// The two engines behind PageUser: Chromium through playwright-core, WebKitGTK through its
// WebDriver.
import { writeFile } from "node:fs/promises";

const call_source = (source, args) => `(${source}).apply(null, ${JSON.stringify(args)})`;

export function chromium_engine(page) {
  return {
    name: "chromium",
    navigate: (url) => page.goto(url),
    async find(query) {
      const handle = await page.evaluateHandle((q) => window.__find?.(q) ?? null, query);
      const element = handle.asElement();
      if (!element) await handle.dispose();
      return element;
    },
    click: (element) => element.click(),
    type: (element, text) => element.fill(text),
    evaluate: (source, ...args) => page.evaluate(call_source(source, args)),
    screenshot: (path) => page.screenshot({ path }),
  };
}

export function webkit_engine(session) {
  return {
    name: "webkit",
    navigate: (url) => session.navigate(url),
    find: (query) => session.execute("(q) => (window.__find ? window.__find(q) : null)", [query]),
    click: (element) => session.click(element),
    type: (element, text) => session.type(element, text),
    async evaluate(source, ...args) {
      const value = await session.execute_async(String(source), args);
      if (value && typeof value === "object" && "__error" in value) throw new Error(value.__error);
      return value;
    },
    screenshot: async (path) => writeFile(path, Buffer.from(await session.screenshot(), "base64")),
  };
}
