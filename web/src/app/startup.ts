import { client_commands } from "@/api/client-commands";
import { track_ui_event } from "@/lib/analytics";
import { DISCOVERY_DOMAIN, TRACK_EVENTS } from "@/lib/constants";
import { LOCAL_KEYS, read_local, write_local } from "@/lib/storage";
import { log } from "@/lib/log";

// Once per installation: a sales-channel code found on the clipboard is kept and reported.
// Nothing is marked installed unless the report went through, so the next start retries.
export async function detect_channel(): Promise<void> {
  try {
    if (read_local(LOCAL_KEYS.channel_installed) !== null) return;
    const found = await client_commands.read_channel_from_clipboard();
    if (found?.success !== true || !found.invite_code) {
      log.info("no channel code on the clipboard:", found?.reason);
      return;
    }
    write_local(LOCAL_KEYS.channel_invite_code, found.invite_code);
    const report = await client_commands.report_sales_event(found.invite_code, "install");
    if (report?.success === true) write_local(LOCAL_KEYS.channel_installed, "true");
    else log.warn("install report not accepted");
  } catch (error) {
    log.error("channel detection failed:", error);
  }
}

// Finds the fastest backend address, reports it, then looks for a channel code. Never throws.
export async function run_startup(): Promise<void> {
  try {
    const answer = await client_commands.fetch_domain_items_and_speedtest(DISCOVERY_DOMAIN);
    if (!Array.isArray(answer?.results)) throw new Error("discovery answer without results");
    track_ui_event(TRACK_EVENTS.ACTION_ENTRY_SPEED_TEST, {
      domain: DISCOVERY_DOMAIN,
      best_address: answer.fastest?.address ?? null,
      best_ip: answer.fastest?.ip ?? null,
      results: answer.results.map(({ address, ip, duration_ms, success }) => ({ address, ip, duration_ms, success })),
    });
    await detect_channel();
  } catch (error) {
    log.error("start-up failed:", error);
  }
}
