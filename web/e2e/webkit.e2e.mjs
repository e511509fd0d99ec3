// The built page in WebKitGTK, the engine of the desktop window, through WebKitWebDriver and
// MiniBrowser under the caller's X server (xvfb-run), with the fake command table.
import { after, before, test } from "node:test";
import { webkit_engine } from "./support/engines.mjs";
import { scenarios } from "./support/scenarios.mjs";
import { serve_page } from "./support/server.mjs";
import { PageUser } from "./support/ui.mjs";
import { WebDriverSession, start_webkit_driver } from "./support/webdriver.mjs";

let site;
let driver;
let session;

before(async () => {
  site = await serve_page();
  driver = await start_webkit_driver();
  session = await WebDriverSession.open(driver.base);
  await session.set_window(400, 800);
});

after(async () => {
  await session?.close().catch(() => {});
  driver?.stop();
  await site?.close();
});

for (const scenario of scenarios) {
  test(`webkit: ${scenario.name}`, async () => {
    const user = new PageUser(webkit_engine(session), site.origin);
    try {
      await scenario.run(user);
      await user.expect_no_policy_violation();
    } catch (error) {
      if (process.env.QV_E2E_SHOTS) await user.engine.screenshot(`${process.env.QV_E2E_SHOTS}/${scenario.name.slice(0, 40)}.png`);
      throw error;
    }
  });
}
