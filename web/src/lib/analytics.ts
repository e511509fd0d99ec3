import { client_commands } from "@/api/client-commands";
import { PRODUCT_INFO } from "@/lib/constants";
import { analytics_device_id, detect_device_profile } from "@/lib/device";
import { log } from "@/lib/log";

// Fire and forget: the caller never waits for the event nor sees its failure.
export function track_ui_event(name: string, data?: Record<string, unknown>): void {
  void (async () => {
    try {
      const device_id = analytics_device_id();
      const { os, os_version, device_model } = detect_device_profile();
      const answer = await client_commands.track_event({
        device_id,
        event: name,
        data: data === undefined ? undefined : JSON.stringify(data),
        os,
        os_version,
        device_model,
        app_version: PRODUCT_INFO.VERSION,
      });
      log.debug("analytics event", name, answer?.success);
    } catch (error) {
      log.warn("analytics event failed:", name, error);
    }
  })();
}
