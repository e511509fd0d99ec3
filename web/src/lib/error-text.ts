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
