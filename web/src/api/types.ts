// Answers of the desktop client's commands, as far as the page reads them.

export interface DiscoveryResult {
  address: string;
  ip: string;
  duration_ms: number;
  success: boolean;
  error?: string | null;
}

export interface DiscoveryAnswer {
  fastest?: { address: string; ip: string } | null;
  results?: DiscoveryResult[];
}

export interface ClipboardChannelAnswer {
  success: boolean;
  invite_code?: string | null;
  reason?: string | null;
}

export interface SessionAnswer {
  success: boolean;
  token?: string | null;
  message?: string | null;
  user?: unknown;
  expires_in?: number;
}

export interface CaptchaAnswer {
  captcha_id?: string;
  captcha_image?: string;
  expires_in?: number;
}

export interface AppInfo {
  app_name: string;
  app_version: string;
  customer_service_url?: string;
  customer_service_email?: string;
}

export interface UserInfo {
  id: string;
  email?: string | null;
  is_active?: boolean;
  my_invite_code?: string;
  balance?: number;
  commission?: number;
  token: string;
  total_traffic: number;
  used_traffic: number;
  remaining_traffic?: number;
  speed_limit?: number;
  score?: number;
  expire_at?: string | null;
  sales_code?: string | null;
  last_login_at?: string | null;
  last_login_ip?: string | null;
  package_name?: string | null;
  package_type?: number;
}

export interface NodeInfo {
  group_id: string;
  group_name: string;
  domain: string;
  port: number;
  agent_protocol: string;
  area: string;
  score: number;
  tags: string[];
  extra: string | null;
}

export interface AppConfigEntry {
  config_key: string;
  config_value: string;
  value_type?: string;
  category?: string;
  description?: string;
}

export interface VersionInfo {
  platform?: string;
  latest_version?: string;
  min_version?: string;
  update_message?: string;
  download_url?: string;
  release_notes?: string;
  needs_update?: boolean;
  force_update?: boolean;
  current_version?: string;
  enable_purchase?: boolean;
}

export interface RegisterDeviceParams {
  os: string;
  device_id: string;
  os_version?: string;
  device_model?: string;
  device_name?: string;
  app_version?: string;
  is_emulator?: boolean;
}

export interface TrackEventParams {
  device_id: string;
  event: string;
  data?: string;
  os?: string;
  os_version?: string;
  device_model?: string;
  app_version?: string;
}

export interface VpnConnectParams {
  domain: string;
  port: string;
  group_name: string;
  agent_protocol: string;
  user_token: string;
  smart_mode: "smart1" | "smart2";
  extra: string | null;
  speed_limit: number;
}

// What the desktop did with the system proxy: set, manual (no setting it can change: apps must be
// pointed at the proxies by hand) or failed at connect; restored or failed at disconnect.
export interface SystemProxyReport {
  state: "set" | "manual" | "failed" | "restored";
  message?: string;
  http_proxy?: string;
  socks5_proxy?: string;
}

export interface VpnConnectAnswer {
  connection_id?: string;
  proxy_port?: number;
  success?: boolean;
  system_proxy?: SystemProxyReport;
}

export interface VpnDisconnectAnswer {
  message?: string;
  success?: boolean;
  system_proxy?: SystemProxyReport;
}

export interface SpeedTestServer {
  [key: string]: unknown;
}

export interface Package {
  comment: string;
  id: number | string;
  maxPurchase: number;
  name: string;
  packageType: number;
  price: number;
  traffic: number;
  validDays: number;
}

export interface CouponCheck {
  amount: number | null;
  coupon_id: number | string | null;
  discount_amount: number | null;
  final_amount: number | null;
  message: string | null;
  valid: boolean;
}

export interface PaymentPlatform {
  display_name: string;
  pay_types: string[];
  platform: string;
}
