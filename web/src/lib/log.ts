// The page's one way to the console. Lines are for the developer and may be read by anyone
// with the machine, so secrets never reach them: values under secret-looking keys, session
// tokens (JWTs) and the query of any address are replaced before anything is written.

const SECRET_KEY = /token|jwt|password|passwd|secret|code|captcha|url|qrcode|session|authorization|email/i;
const JWT = /\beyJ[\w-]*\.[\w-]+\.[\w-]*/g;
const URL_QUERY = /\b((?:https?|weixin|alipays?):\/\/[^\s?#"']*)[?#][^\s"']*/gi;
const HIDDEN = "[hidden]";

export function redact(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return value.replace(JWT, HIDDEN).replace(URL_QUERY, `$1?${HIDDEN}`);
  if (value instanceof Error) return redact(`${value.name}: ${value.message}`, depth);
  if (!value || typeof value !== "object") return value;
  if (depth > 4) return HIDDEN;
  if (Array.isArray(value)) return value.map((v) => redact(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value)) out[key] = SECRET_KEY.test(key) && v != null && v !== "" ? HIDDEN : redact(v, depth + 1);
  return out;
}

type Level = "debug" | "info" | "warn" | "error";

function write(level: Level, label: string, details: unknown[]): void {
  // eslint-disable-next-line no-console
  console[level](label, ...details.map((d) => redact(d)));
}

export const log = {
  debug: (label: string, ...details: unknown[]) => write("debug", label, details),
  info: (label: string, ...details: unknown[]) => write("info", label, details),
  warn: (label: string, ...details: unknown[]) => write("warn", label, details),
  error: (label: string, ...details: unknown[]) => write("error", label, details),
};
