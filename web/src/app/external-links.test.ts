import { afterEach, describe, expect, it } from "vitest";
import { install_external_link_opener } from "@/app/external-links";
import { install_fake_commands } from "@/testing/fake-commands";

let remove = () => {};
afterEach(() => {
  remove();
  document.body.innerHTML = "";
});

function click(href: string, target: string, init: MouseEventInit = {}) {
  const a = document.createElement("a");
  a.href = href;
  if (target) a.target = target;
  a.textContent = "link";
  document.body.appendChild(a);
  const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
  a.dispatchEvent(event);
  return event.defaultPrevented;
}

describe("external link opener", () => {
  it.each([
    ["https://example.com/x", "_blank", {}, true],
    ["mailto:help@example.com", "_blank", {}, true],
    ["tel:+8612345", "", { ctrlKey: true }, true],
    ["http://example.com/", "", { shiftKey: true }, true],
    ["https://example.com/", "", {}, false],
    ["https://example.com/", "_blank", { metaKey: true }, false],
    ["https://example.com/", "_blank", { altKey: true }, false],
    ["https://example.com/", "_blank", { button: 1 }, false],
    ["ftp://example.com/", "_blank", {}, false],
    ["/local/page", "_blank", {}, false],
  ])("%s target %s %j → system handler %s", (href, target, init, opened) => {
    const shell = install_fake_commands({ open_url: () => null });
    remove = install_external_link_opener();
    expect(click(href, target, init)).toBe(opened);
    expect(shell.calls_of("open_url").length).toBe(opened ? 1 : 0);
  });
});
