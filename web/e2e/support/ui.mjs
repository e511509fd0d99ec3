// One user's view of the page, the same in both engines: scenarios name what they press and
// read; each engine's driver supplies the hands.
import { page_url } from "./server.mjs";

// Generous: a wait ends as soon as the page is there, and a loaded CI machine can be slow.
const WAIT_MS = Number(process.env.QV_E2E_WAIT_MS ?? 30000);

export class PageUser {
  // engine: { navigate(url), find(query) → handle|null, click(handle), type(handle, text),
  //           evaluate(source, ...args) → value, screenshot(path) }
  constructor(engine, origin) {
    this.engine = engine;
    this.origin = origin;
  }

  // A fresh installation in Chinese unless the scenario stores otherwise.
  open(scenario = {}) {
    return this.engine.navigate(page_url(this.origin, { ...scenario, storage: { language: "zh", ...scenario.storage } }));
  }

  async find(query, what = JSON.stringify(query)) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const handle = await this.engine.find(query);
      if (handle) return handle;
      if (Date.now() > deadline) throw new Error(`not on the page: ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // A name given as a RegExp matches by its source as a part of the name.
  async press(name, role = "button", within) {
    const query = name instanceof RegExp ? { role, name: name.source, exact: false, within } : { role, name, within };
    // An element that is still moving into place (a transition, a re-render) is tried again;
    // the driver clicks at the element's place, so a click while it still moves can miss.
    for (let attempt = 0; ; attempt++) {
      try {
        await this.find(query, `${role} "${name}"`);
        await this.wait_until(
          async (q) => {
            const place = () => JSON.stringify(window.__find(q)?.getBoundingClientRect());
            const before = place();
            await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
            return before !== "undefined" && place() === before;
          },
          `${role} "${name}" stays in place`,
          query,
        );
        return await this.engine.click(await this.find(query, `${role} "${name}"`));
      } catch (error) {
        if (attempt >= 20 || !/not interactable|detached|stale/i.test(String(error))) throw error;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  async fill(label, text) {
    await this.engine.type(await this.find({ label }, `field "${label}"`), text);
  }

  see(text, exact = false) {
    return this.find({ text, exact }, `text "${text}"`);
  }

  async wait_until(source, what, ...args) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const value = await this.engine.evaluate(source, ...args);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`never true: ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async absent(text) {
    return (await this.engine.find({ text, exact: false })) === null;
  }

  evaluate(source, ...args) {
    return this.engine.evaluate(source, ...args);
  }

  // Nothing the page did was stopped by its content security policy.
  async expect_no_policy_violation() {
    const violations = await this.engine.evaluate(() => window.__violations ?? []);
    if (violations.length) throw new Error(`content security policy violations: ${violations.join("; ")}`);
  }

  calls(cmd) {
    return this.engine.evaluate((name) => window.__calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
  }
}
