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
// HTTP library; each has the page's own message (namespace `common`).
const KNOWN_FAILURES: [RegExp, string][] = [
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
