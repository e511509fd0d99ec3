// The one place that knows how the desktop shell is reached. The shell injects
// `window.quorvane.invoke(cmd, args)`, which resolves with the command's JSON answer or
// rejects with its error text.

export type CommandArgs = Record<string, unknown>;

export interface ShellBridge {
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
}

declare global {
  interface Window {
    quorvane?: ShellBridge;
  }
}

// Rejections reach callers as one text, whatever form the shell or a test used.
export function normalise_rejection(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

// Undefined members are dropped (JSON would drop them anyway); null stays null.
function without_undefined(args: CommandArgs): CommandArgs {
  const out: CommandArgs = {};
  for (const [key, value] of Object.entries(args)) {
    if (value === undefined) continue;
    out[key] =
      value && typeof value === "object" && !Array.isArray(value) && Object.getPrototypeOf(value) === Object.prototype
        ? without_undefined(value as CommandArgs)
        : value;
  }
  return out;
}

export async function invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const bridge = window.quorvane;
  if (!bridge) throw "desktop bridge unavailable";
  try {
    return (await bridge.invoke(cmd, without_undefined(args))) as T;
  } catch (reason) {
    throw normalise_rejection(reason);
  }
}
