// The built page in Debian's Chromium through playwright-core, with the fake command table.
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { chromium_engine } from "./support/engines.mjs";
import { scenarios } from "./support/scenarios.mjs";
import { serve_page } from "./support/server.mjs";
import { PageUser } from "./support/ui.mjs";

const CHROMIUM = process.env.QV_CHROMIUM ?? "/usr/bin/chromium";
let site;
let browser;

before(async () => {
  site = await serve_page();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  await site?.close();
});

for (const scenario of scenarios) {
  test(`chromium: ${scenario.name}`, async () => {
    const page = await browser.newPage({ viewport: { width: 400, height: 800 }, locale: "zh-CN" });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    try {
      const user = new PageUser(chromium_engine(page), site.origin);
      await scenario.run(user);
      if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
      await user.expect_no_policy_violation();
    } finally {
      await page.close();
    }
  });
}
