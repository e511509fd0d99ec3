import product from "@/product.json";

// The display name (the window's title) and the version the app reports, from the one file the
// desktop client's build reads too (desktop/settings.cmake).
export const PRODUCT_INFO = {
  NAME: product.name,
  VERSION: product.version,
} as const;

export const PACKAGE_TYPE = {
  TRAFFIC: 1,
  MONTHLY: 2,
} as const;

// Build setting: the domain whose TXT records list the backend's addresses.
export const DISCOVERY_DOMAIN: string = import.meta.env.VITE_DISCOVERY_DOMAIN ?? "api-discovery.quorvane.net";

export const TRACK_EVENTS = {
  PAGE_LOGIN: "page_login",
  PAGE_REGISTER: "page_register",
  PAGE_HOME: "page_home",
  PAGE_PROFILE: "page_profile",
  PAGE_NODE: "page_node",
  PAGE_ENTRY: "page_entry",
  ACTION_LOGIN: "action_login",
  ACTION_REGISTER: "action_register",
  ACTION_GUEST_LOGIN: "action_guest_login",
  ACTION_LOGOUT: "action_logout",
  ACTION_PURCHASE: "action_purchase",
  ACTION_SELECT_NODE: "action_select_node",
  ACTION_REFRESH_NODES: "action_refresh_nodes",
  ACTION_SPEED_TEST: "action_speed_test",
  ACTION_BATCH_SPEED_TEST: "action_batch_speed_test",
  ACTION_SMART_MATCH: "action_smart_match",
  ACTION_CONNECT_NODE: "action_connect_node",
  ACTION_ENTRY_SPEED_TEST: "action_entry_speed_test",
} as const;
