import { client_commands } from "@/api/client-commands";
import { log } from "@/lib/log";

const EXTERNAL_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

// Links meant for a new window leave the webview and open in the system's handler; every
// other click stays with the webview.
export function install_external_link_opener(doc: Document = document): () => void {
  const on_click = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = (event.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (!anchor) return;
    const new_window = anchor.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!new_window) return;
    let url: URL;
    try {
      url = new URL(anchor.href, doc.baseURI);
    } catch {
      return;
    }
    if (url.origin === doc.defaultView?.location.origin || !EXTERNAL_SCHEMES.has(url.protocol)) return;
    event.preventDefault();
    client_commands.open_url(url.href).catch((reason) => log.error("open_url failed:", reason));
  };
  doc.addEventListener("click", on_click);
  return () => doc.removeEventListener("click", on_click);
}
