import { log } from "@/lib/log";

// Every key the page keeps; values are texts.
export const LOCAL_KEYS = {
  jwt: "jwt",
  language: "language",
  device_id: "device_id",
  fallback_device_id: "fallback_device_id",
  channel_invite_code: "channel_invite_code",
  channel_installed: "channel_installed",
  homepage_url: "app.homepage.url",
  webview_url: "app.webview.url",
} as const;

export const SESSION_KEYS = {
  nodes_prefetched: "nodes_prefetched",
} as const;

export type LocalKey = (typeof LOCAL_KEYS)[keyof typeof LOCAL_KEYS];
export type SessionKey = (typeof SESSION_KEYS)[keyof typeof SESSION_KEYS];

// Storage can be unavailable or full; the page then behaves as if the key were absent.
export function read_local(key: LocalKey): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write_local(key: LocalKey, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (error) {
    log.error("storage write failed:", key, error);
  }
}

export function remove_local(key: LocalKey): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* nothing stored */
  }
}

export function read_session(key: SessionKey): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write_session(key: SessionKey, value: string): void {
  try {
    window.sessionStorage.setItem(key, value);
  } catch (error) {
    log.error("storage write failed:", key, error);
  }
}

export function remove_session(key: SessionKey): void {
  try {
    window.sessionStorage.removeItem(key);
  } catch {
    /* nothing stored */
  }
}
