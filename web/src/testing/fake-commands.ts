// A fake desktop shell: each command is a function of its arguments; calls are recorded in
// order. A command missing from the table is rejected the way the shell rejects unknown names.
import type { CommandArgs } from "@/bridge";

export type CommandBody = (args: CommandArgs) => unknown;

export interface FakeShell {
  calls: { cmd: string; args: CommandArgs }[];
  calls_of(cmd: string): CommandArgs[];
  set(cmd: string, body: CommandBody): void;
}

export function install_fake_commands(table: Record<string, CommandBody> = {}): FakeShell {
  const bodies: Record<string, CommandBody> = {
    track_event: () => ({ success: true, event_id: "e1" }),
    set_jwt_token: () => null,
    ...table,
  };
  const calls: FakeShell["calls"] = [];
  window.quorvane = {
    invoke: async (cmd, args) => {
      // Arguments cross the bridge as JSON.
      const sent = JSON.parse(JSON.stringify(args)) as CommandArgs;
      calls.push({ cmd, args: sent });
      const body = bodies[cmd];
      if (!body) throw `Command ${cmd} not found`;
      return body(sent);
    },
  };
  return {
    calls,
    calls_of: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    set: (cmd, body) => {
      bodies[cmd] = body;
    },
  };
}

export function reject(text: string): CommandBody {
  return () => Promise.reject(text);
}

export function tracked_events(shell: FakeShell): string[] {
  return shell.calls_of("track_event").map((a) => (a.params as { event: string }).event);
}

// A desktop client whose every command fails with the same text, as when the backend cannot
// be reached.
export function install_failing_commands(text: string): FakeShell {
  const shell = install_fake_commands();
  const failing = window.quorvane!;
  window.quorvane = {
    invoke: async (cmd, args) => {
      await failing.invoke(cmd, args).catch(() => undefined);
      throw text;
    },
  };
  return shell;
}
