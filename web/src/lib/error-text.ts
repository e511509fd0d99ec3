import { i18next } from "@/i18n";

export type Translate = (key: string) => string;

const RPC_MESSAGE = /RPC error: ([^\r\n]+)/;
const QUOTED_MESSAGE = /message: "([^"]+)"/;

// The text a user sees for a failed command: the backend's own message when the command's
// error carries one, else the whole text.
export function extract_error_text(error: unknown, translate: Translate): string {
  let text: string;
  if (typeof error === "string") text = error;
  else if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    text = (error as { message: string }).message;
  } else return translate("errors.operationFailed");

  const rpc = RPC_MESSAGE.exec(text);
  if (rpc) return rpc[1];
  const quoted = QUOTED_MESSAGE.exec(text);
  if (quoted) return quoted[1];
  return text === "" ? translate("errors.operationFailed") : text;
}

// Failures of the road to the backend, told by the texts the desktop client passes on from its
// HTTP library; each has the page's own message (namespace `common`). A command that gave up
// because the service did not answer in time (a stalled backend) reads as unreachable.
const KNOWN_FAILURES: [RegExp, string][] = [
  [/service did not answer in time/i, "errors.serviceUnreachable"],
  [/timed out|timeout was reached|\bHTTP (408|504)\b/i, "errors.timeout"],
  [/resolve host|resolve proxy|network is unreachable|no route to host/i, "errors.noNetwork"],
  [
    /connect to server|connection refused|\bHTTP 5\d\d\b|SSL connect error|SSL peer certificate|server returned nothing|failure when receiving data|failed sending data|desktop bridge unavailable/i,
    "errors.serviceUnreachable",
  ],
];

export function known_failure_key(error: unknown): string | null {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return KNOWN_FAILURES.find(([pattern]) => pattern.test(text))?.[1] ?? null;
}

// The page's own words for a failed backend command, never the client's or its HTTP library's
// text (callers log that): the road's failures by kind, the backend's own message, an expired
// session, else a plain "failed" (namespace `common`).
export function failure_text(error: unknown, translate: (key: string) => string): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  const known = known_failure_key(text);
  if (known) return translate(known);
  const rpc = RPC_MESSAGE.exec(text);
  if (rpc) return rpc[1];
  if (/UNAUTHORIZED|未登录/.test(text)) return translate("errors.sessionExpired");
  return translate("errors.requestFailed");
}

// The same for the pages whose texts are Chinese in both languages.
export function failure_text_zh(error: unknown): string {
  return failure_text(error, (key) => i18next.t(key, { lng: "zh", ns: "common" }));
}
