// One typed wrapper per desktop command. They add nothing to the call: no retry, no time-out,
// no caching; a rejection carries the command's error text.
import { invoke } from "@/bridge";
import type {
  AppConfigEntry,
  AppInfo,
  CaptchaAnswer,
  ClipboardChannelAnswer,
  CouponCheck,
  DiscoveryAnswer,
  NodeInfo,
  Package,
  PaymentPlatform,
  RegisterDeviceParams,
  SessionAnswer,
  TrackEventParams,
  UserInfo,
  VersionInfo,
  VpnConnectAnswer,
  VpnConnectParams,
  VpnDisconnectAnswer,
} from "@/api/types";

type Paging = { page?: number; page_size?: number; status?: string };

export const client_commands = {
  fetch_domain_items_and_speedtest: (domain: string) =>
    invoke<DiscoveryAnswer>("fetch_domain_items_and_speedtest", { domain }),
  read_channel_from_clipboard: () => invoke<ClipboardChannelAnswer>("read_channel_from_clipboard"),
  report_sales_event: (inviteCode: string, eventType: string) =>
    invoke<{ success: boolean; response?: unknown }>("report_sales_event", { inviteCode, eventType }),
  set_jwt_token: (token: string | null) => invoke<unknown>("set_jwt_token", { token }),
  track_event: (params: TrackEventParams) =>
    invoke<{ success: boolean; event_id?: string; error?: string }>("track_event", { params }),
  guest_register: (params: { device_id: string; sales_invite_code?: string }) =>
    invoke<SessionAnswer>("guest_register", { params }),
  register_device: (params: RegisterDeviceParams) => invoke<unknown>("register_device", { params }),
  get_verification_code: () => invoke<CaptchaAnswer>("get_verification_code"),
  send_email_verification: (params: { email: string; captcha_id: string; captcha_code: string }) =>
    invoke<{ success: boolean; message?: string | null }>("send_email_verification", { params }),
  login: (params: { email: string; password: string; captcha_id: string; captcha_code: string }) =>
    invoke<SessionAnswer>("login", { params }),
  register: (params: {
    email: string;
    password: string;
    verify_code: string;
    invite_code?: string;
    sales_invite_code?: string;
  }) => invoke<SessionAnswer>("register", { params }),
  bind_email: (params: { email: string; password: string; verify_code: string }) =>
    invoke<SessionAnswer>("bind_email", { params }),
  get_app_info: () => invoke<AppInfo>("get_app_info"),
  get_user_info: () => invoke<UserInfo>("get_user_info"),
  get_node_information: () => invoke<NodeInfo>("get_node_information"),
  get_all_nodes_information: () => invoke<NodeInfo[]>("get_all_nodes_information"),
  get_app_config: (category?: string) => invoke<{ configs: AppConfigEntry[] }>("get_app_config", { category }),
  check_version: (params: { platform: string; current_version: string }) =>
    invoke<VersionInfo>("check_version", { params }),
  open_url: (url: string) => invoke<unknown>("open_url", { url }),
  vpn_connect: (params: VpnConnectParams) => invoke<VpnConnectAnswer | null>("vpn_connect", { params }),
  vpn_disconnect: () => invoke<VpnDisconnectAnswer | null>("vpn_disconnect"),
  vpn_status: () =>
    invoke<{ connected: boolean; connection_id?: string | null; node_answering?: boolean }>("vpn_status"),
  speed_test_batch: (params: { servers: unknown[]; timeout?: number }) =>
    invoke<{ data?: unknown }>("speed_test_batch", { params }),
  speed_fastest: () => invoke<{ data?: { result?: { server_addr?: string } | null } | null }>("speed_fastest"),
  get_packages: () => invoke<Package[]>("get_packages"),
  validate_coupon: (params: { coupon_code: string; order_amount: number }) =>
    invoke<CouponCheck>("validate_coupon", { params }),
  create_payment_order: (params: {
    order_id: string;
    original_amount: number;
    order_snapshot: string;
    coupon_code?: string;
  }) => invoke<Record<string, unknown>>("create_payment_order", { params }),
  get_enabled_payment_platforms: () => invoke<PaymentPlatform[]>("get_enabled_payment_platforms"),
  create_payment_checkout: (params: { payment_order_id: string; payment_type?: string }) =>
    invoke<Record<string, unknown>>("create_payment_checkout", { params }),
  get_payment_order_status: (paymentOrderId: string) =>
    invoke<{ payment_order_id: string; status: string; is_paid: boolean; message: string | null }>(
      "get_payment_order_status",
      { paymentOrderId },
    ),
  get_user_payment_orders: (params: Paging) => invoke<Record<string, unknown>>("get_user_payment_orders", { params }),
  submit_feedback: (params: { platform: string; content: string }) =>
    invoke<unknown>("submit_feedback", { params }),
  get_my_feedbacks: (params: Paging) => invoke<Record<string, unknown>>("get_my_feedbacks", { params }),
  get_my_invitations: (params: { page?: number; page_size?: number }) =>
    invoke<Record<string, unknown>>("get_my_invitations", { params }),
  bind_sales_channel: (params: { sales_invite_code: string }) =>
    invoke<{ success?: boolean; message?: string }>("bind_sales_channel", { params }),
};
