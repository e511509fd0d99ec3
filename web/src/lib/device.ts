import { LOCAL_KEYS, read_local, write_local } from "@/lib/storage";

function random_uuid_v4(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (c) => {
    const r = Math.floor(Math.random() * 16);
    return (c === "x" ? r : (r & 0x3) | 0x8).toString(16);
  });
}

export function resolve_device_id(): string {
  const stored = read_local(LOCAL_KEYS.device_id);
  if (stored) return stored;
  const id = random_uuid_v4();
  write_local(LOCAL_KEYS.device_id, id);
  return id;
}

let analytics_id: string | null = null;

export function analytics_device_id(): string {
  if (analytics_id) return analytics_id;
  let id = read_local(LOCAL_KEYS.fallback_device_id);
  if (!id) {
    const fraction = Math.random().toString(36).split(".")[1] ?? "0";
    id = `fallback_${Date.now()}_${fraction}`;
    write_local(LOCAL_KEYS.fallback_device_id, id);
  }
  analytics_id = id;
  return id;
}

export interface DeviceProfile {
  os: string;
  os_version: string;
  device_model: string;
}

const WINDOWS_NAMES: Record<string, string> = {
  "10.0": "Windows 10/11",
  "6.3": "Windows 8.1",
  "6.2": "Windows 8",
  "6.1": "Windows 7",
};

export function profile_from_user_agent(ua: string): DeviceProfile {
  if (ua.includes("Win")) {
    const nt = /Windows NT (\d+\.\d+)/.exec(ua);
    const os_version = nt ? (WINDOWS_NAMES[nt[1]] ?? `Windows NT ${nt[1]}`) : "";
    return { os: "Windows", os_version, device_model: "PC" };
  }
  if (ua.includes("Mac")) {
    const mac = /Mac OS X (\d+[._]\d+(?:[._]\d+)?)/.exec(ua);
    const os_version = mac ? `macOS ${mac[1].replace(/_/g, ".")}` : "";
    const device_model = ua.includes("MacBook") ? "MacBook" : ua.includes("iMac") ? "iMac" : "Mac";
    return { os: "macOS", os_version, device_model };
  }
  if (ua.includes("Linux")) return { os: "Linux", os_version: "Linux", device_model: "PC" };
  return { os: "unknown", os_version: "", device_model: "" };
}

let profile: DeviceProfile | null = null;

export function detect_device_profile(): DeviceProfile {
  profile ??= profile_from_user_agent(navigator.userAgent);
  return profile;
}

// Tests start each case as a fresh page load.
export function forget_device_memory(): void {
  analytics_id = null;
  profile = null;
}
