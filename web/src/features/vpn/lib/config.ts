import type { AppConfigEntry } from "@/api/types";

// The first entry with that key decides; an empty value counts as none.
export function config_value(configs: AppConfigEntry[] | undefined, key: string): string {
  return configs?.find((c) => c.config_key === key)?.config_value ?? "";
}

export function announcements_of(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter(Boolean);
}
