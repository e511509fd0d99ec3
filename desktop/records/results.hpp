// Backend method results: account, device, version, configuration, nodes, packages, payments.
// Read from a reply's `result` value; of these only UserInfo is written (into command results).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/records/schema.hpp"

namespace quorvane::records {

// The tables keep one row per field.
// clang-format off

struct UserInfo {
  std::string id;
  std::string email;
  double balance = 0.0;
  bool is_active = false;
  std::optional<std::string> my_invite_code;
};
// Row order fixes the array form: id, email, balance, is_active, my_invite_code, so moving a row
// changes which element a member takes. With both email and balance absent, email is the one found
// missing first. A none my_invite_code is written as null, so the key stays in the command result.
QV_RECORD(UserInfo,
          required("id", &R::id),
          required("email", &R::email),
          required("balance", &R::balance),
          required("is_active", &R::is_active),
          optional("my_invite_code", &R::my_invite_code));

struct LoginResponse {
  // The rows don't tie success to token: a reply with success true and no token still reads
  // without error, so test the token itself before using it.
  bool success = false;
  std::optional<std::string> token;  // the session token, stored by the command
  // Absent or null gives none, but a user that is present must satisfy UserInfo's own required
  // rows.
  std::optional<UserInfo> user;
  std::int32_t expires_in = 0;
};
QV_RECORD(LoginResponse,
          required("success", &R::success),
          optional("token", &R::token),
          optional("user", &R::user),
          required("expires_in", &R::expires_in));

// Registration, guest registration and e-mail binding answer alike.
struct AccountResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> token;
  std::optional<UserInfo> user;
  std::int32_t expires_in = 0;
};
// The rows point at members of the base struct. A pointer to a base member also applies to a
// derived object, so one tuple serves the three account replies below, and a row added here
// reaches them together.
inline constexpr auto account_response_rows = std::tuple{
    required("success", &AccountResponse::success),
    required("message", &AccountResponse::message),
    optional("token", &AccountResponse::token),
    optional("user", &AccountResponse::user),
    required("expires_in", &AccountResponse::expires_in)};

// Adds no members. The separate type exists because Schema is specialised per type, which gives
// this reply its own name in error texts while it shares the rows.
struct RegisterResponse : AccountResponse {};
QV_RECORD_LIKE(RegisterResponse, account_response_rows);

struct GuestRegisterResponse : AccountResponse {};
QV_RECORD_LIKE(GuestRegisterResponse, account_response_rows);

struct BindEmailResponse : AccountResponse {};
QV_RECORD_LIKE(BindEmailResponse, account_response_rows);

// Only id, email and is_active must be present. A reply with just those three reads as zero
// balance and traffic, an empty my_invite_code and none for the optional members.
struct UserBasicInfoResponse {
  std::string id;
  std::string email;
  bool is_active = false;
  // A plain string here but optional in UserInfo: an absent key gives empty text rather than none,
  // and null is refused rather than accepted.
  std::string my_invite_code;
  double balance = 0.0;
  double commission = 0.0;
  std::optional<std::string> token;  // the node access token, for vpn_connect
  std::int64_t total_traffic = 0;    // bytes
  std::int64_t used_traffic = 0;     // bytes
  std::int32_t speed_limit = 0;
  double score = 0.0;
  std::optional<std::string> expire_at;
  std::optional<std::string> package_expire_at;
  std::optional<std::string> sales_code;
  std::optional<std::string> last_login_at;
  std::optional<std::string> last_login_ip;
  std::int32_t package_type = 0;  // 1 traffic, 2 monthly; 0 counts as traffic
  std::optional<std::string> package_name;
};
// Null is treated differently by row: a null expire_at gives none, while a null commission or
// total_traffic fails the reading, because defaulted covers absence only.
QV_RECORD(UserBasicInfoResponse,
          required("id", &R::id),
          required("email", &R::email),
          required("is_active", &R::is_active),
          defaulted("my_invite_code", &R::my_invite_code),
          defaulted("balance", &R::balance),
          defaulted("commission", &R::commission),
          optional_defaulted("token", &R::token),
          defaulted("total_traffic", &R::total_traffic),
          defaulted("used_traffic", &R::used_traffic),
          defaulted("speed_limit", &R::speed_limit),
          defaulted("score", &R::score),
          optional_defaulted("expire_at", &R::expire_at),
          optional_defaulted("package_expire_at", &R::package_expire_at),
          optional_defaulted("sales_code", &R::sales_code),
          optional_defaulted("last_login_at", &R::last_login_at),
          optional_defaulted("last_login_ip", &R::last_login_ip),
          defaulted("package_type", &R::package_type),
          optional_defaulted("package_name", &R::package_name));

struct VerificationCodeResponse {
  std::string captcha_id;
  std::string captcha_image;  // a data: address, or Base64 of a PNG
  std::int32_t expires_in = 0;
};
// The three keys must be present and not null. An empty captcha_image still passes, since presence
// is checked here and not content.
QV_RECORD(VerificationCodeResponse,
          required("captcha_id", &R::captcha_id),
          required("captcha_image", &R::captcha_image),
          required("expires_in", &R::expires_in));

struct VerificationEmailResponse {
  bool success = false;
  std::string message;
  std::int32_t expires_in = 0;
};
QV_RECORD(VerificationEmailResponse,
          required("success", &R::success),
          required("message", &R::message),
          required("expires_in", &R::expires_in));

// The two flags are taken from the reply as sent; nothing here derives them by comparing
// latest_version, min_version and current_version.
struct CheckVersionResponse {
  std::string platform;
  std::string latest_version;
  std::string min_version;
  std::string update_message;
  std::string download_url;
  std::string release_notes;
  bool needs_update = false;
  bool force_update = false;
  std::string current_version;
  bool enable_purchase = false;
};
// Each row is required, so a reply that omits even a descriptive text such as release_notes is
// refused as a whole. Empty text satisfies the row; null does not.
QV_RECORD(CheckVersionResponse,
          required("platform", &R::platform),
          required("latest_version", &R::latest_version),
          required("min_version", &R::min_version),
          required("update_message", &R::update_message),
          required("download_url", &R::download_url),
          required("release_notes", &R::release_notes),
          required("needs_update", &R::needs_update),
          required("force_update", &R::force_update),
          required("current_version", &R::current_version),
          required("enable_purchase", &R::enable_purchase));

struct AppConfig {
  std::string config_key;
  // Stays text whatever value_type says; reading the record does not convert it.
  std::string config_value;
  std::string value_type;
  std::string category;
  std::string description;
};
QV_RECORD(AppConfig,
          required("config_key", &R::config_key),
          required("config_value", &R::config_value),
          required("value_type", &R::value_type),
          required("category", &R::category),
          required("description", &R::description));

struct AppConfigResponse {
  std::vector<AppConfig> configs;
};
// An empty array is a valid reply and gives an empty vector, while an absent or null configs is an
// error.
QV_RECORD(AppConfigResponse,
          required("configs", &R::configs));

struct RegisterDeviceResponse {
  bool success = false;
  std::string message;
  bool is_new = false;
  std::string device_id;
  std::string md5;
};
// These rows are checked regardless of success, so even a reply with success false must carry
// message, is_new, device_id and md5.
QV_RECORD(RegisterDeviceResponse,
          required("success", &R::success),
          required("message", &R::message),
          required("is_new", &R::is_new),
          required("device_id", &R::device_id),
          required("md5", &R::md5));

struct TrackEventResponse {
  bool success = false;
  std::string event_id;
};
QV_RECORD(TrackEventResponse,
          required("success", &R::success),
          required("event_id", &R::event_id));

struct NodeInfoResponse {
  std::string group_id;
  std::string group_name;
  std::string domain;
  std::int32_t port = 0;
  std::string agent_protocol;
  std::string area;
  double score = 0.0;
  // An absent key gives an empty list, so a node without tags need not send one; null is still
  // refused.
  std::vector<std::string> tags;
  std::optional<std::string> extra;  // NodeExtraConfig as JSON text
};
// `extra` may also be left off the array form, hence optional_defaulted.
QV_RECORD(NodeInfoResponse,
          required("group_id", &R::group_id),
          required("group_name", &R::group_name),
          required("domain", &R::domain),
          required("port", &R::port),
          required("agent_protocol", &R::agent_protocol),
          required("area", &R::area),
          required("score", &R::score),
          defaulted("tags", &R::tags),
          optional_defaulted("extra", &R::extra));

// Only id and package_name must be sent. The initial values below are what a caller sees for an
// absent key, so changing one changes how shorter replies are understood.
struct PackageItem {
  std::string id;
  std::string package_name;
  std::string package_comment;
  double price = 0.0;             // cents
  // The initial 0 means that a reply without this key reads as an unlimited package.
  std::int64_t traffic_size = 0;  // bytes; 0 is unlimited
  std::int32_t valid_days = 0;
  // Starts at 1, whereas package_type in UserBasicInfoResponse starts at 0; both end up meaning a
  // traffic package when the key is absent.
  std::int32_t package_type = 1;  // absent means a traffic package
  std::int32_t max_purchase_per_user = 0;
};
QV_RECORD(PackageItem,
          required("id", &R::id),
          required("package_name", &R::package_name),
          defaulted("package_comment", &R::package_comment),
          defaulted("price", &R::price),
          defaulted("traffic_size", &R::traffic_size),
          defaulted("valid_days", &R::valid_days),
          defaulted("package_type", &R::package_type),
          defaulted("max_purchase_per_user", &R::max_purchase_per_user));

// The amounts are optional so that "not given" stays distinct from 0.0. A refusal may carry just
// valid false and perhaps a message, so check for a value before reading an amount.
struct ValidateCouponResponse {
  bool valid = false;
  std::optional<std::string> coupon_id;
  std::optional<double> amount;
  std::optional<double> discount_amount;  // cents
  std::optional<double> final_amount;
  std::optional<std::string> message;
};
// The rows are optional and not optional_defaulted: an object may omit these keys, but an array
// form must not stop short of them.
QV_RECORD(ValidateCouponResponse,
          required("valid", &R::valid),
          optional("coupon_id", &R::coupon_id),
          optional("amount", &R::amount),
          optional("discount_amount", &R::discount_amount),
          optional("final_amount", &R::final_amount),
          optional("message", &R::message));

// The ids, status and three amounts must be present, while payment_url may be none, so a
// successful reading does not promise an address to open.
struct CreatePaymentOrderResponse {
  std::string payment_order_id;
  std::string order_id;
  std::string status;
  double original_amount = 0.0;
  double discount_amount = 0.0;
  double paid_amount = 0.0;
  std::optional<std::string> payment_url;
  std::optional<std::string> message;
};
QV_RECORD(CreatePaymentOrderResponse,
          required("payment_order_id", &R::payment_order_id),
          required("order_id", &R::order_id),
          required("status", &R::status),
          required("original_amount", &R::original_amount),
          required("discount_amount", &R::discount_amount),
          required("paid_amount", &R::paid_amount),
          optional("payment_url", &R::payment_url),
          optional("message", &R::message));

struct PaymentPlatform {
  std::string platform;  // "motionpay" or "stripe"
  std::string display_name;
  std::vector<std::string> pay_types;
};
// pay_types must be present but may be an empty array, which leaves a platform with no way to pay
// listed.
QV_RECORD(PaymentPlatform,
          required("platform", &R::platform),
          required("display_name", &R::display_name),
          required("pay_types", &R::pay_types));

// No field is required, so even an empty object reads without error, giving empty texts and none.
// Callers have to test which of session_url, qrcode and pay_url was filled before choosing how to
// show the payment.
struct CreatePaymentCheckoutResponse {
  std::string payment_order_id;
  std::string payment_platform;
  std::optional<std::string> session_id;
  std::optional<std::string> session_url;
  std::optional<std::string> trade_no;
  std::optional<std::string> qrcode;
  std::optional<std::string> pay_url;
  std::optional<std::string> message;
};
// The optional rows also allow a short array form, so trailing elements such as pay_url and
// message may be left off.
QV_RECORD(CreatePaymentCheckoutResponse,
          defaulted("payment_order_id", &R::payment_order_id),
          defaulted("payment_platform", &R::payment_platform),
          optional_defaulted("session_id", &R::session_id),
          optional_defaulted("session_url", &R::session_url),
          optional_defaulted("trade_no", &R::trade_no),
          optional_defaulted("qrcode", &R::qrcode),
          optional_defaulted("pay_url", &R::pay_url),
          optional_defaulted("message", &R::message));

// An empty object gives is_paid false and an empty status, so missing data reads as not paid and
// never as paid. A null is_paid is an error, not false.
struct PaymentOrderStatusResponse {
  std::string payment_order_id;
  std::string status;
  bool is_paid = false;
  std::optional<std::string> message;
};
QV_RECORD(PaymentOrderStatusResponse,
          defaulted("payment_order_id", &R::payment_order_id),
          defaulted("status", &R::status),
          defaulted("is_paid", &R::is_paid),
          optional_defaulted("message", &R::message));

// clang-format on

}  // namespace quorvane::records
