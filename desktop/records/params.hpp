// Parameter records that the page passes in a command's `params` argument. Only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/records/schema.hpp"

namespace quorvane::records {

// The tables keep one row per field.
// clang-format off

struct LoginParams {
  std::string email;
  std::string password;
  std::string captcha_id;
  std::string captcha_code;
};
// Inside the table, R names the record being described. The quoted text is the JSON key and the
// pointer says which field it fills, so a new field needs a row here as well. An array is read by
// position, which makes the order of the rows part of the format.
QV_RECORD(LoginParams,
          required("email", &R::email),
          required("password", &R::password),
          required("captcha_id", &R::captcha_id),
          required("captcha_code", &R::captcha_code));

struct RegisterParams {
  std::string email;
  std::string password;
  std::string verify_code;
  // The two codes are independent: the page may send either, both or neither.
  std::optional<std::string> invite_code;
  std::optional<std::string> sales_invite_code;
};
QV_RECORD(RegisterParams,
          required("email", &R::email),
          required("password", &R::password),
          required("verify_code", &R::verify_code),
          optional("invite_code", &R::invite_code),
          optional("sales_invite_code", &R::sales_invite_code));

struct EmailVerifyParams {
  std::string email;
  std::string captcha_id;
  std::string captcha_code;
};
QV_RECORD(EmailVerifyParams,
          required("email", &R::email),
          required("captcha_id", &R::captcha_id),
          required("captcha_code", &R::captcha_code));

// The required fields of RegisterParams, without the invite codes.
struct BindEmailParams {
  std::string email;
  std::string password;
  std::string verify_code;
};
QV_RECORD(BindEmailParams,
          required("email", &R::email),
          required("password", &R::password),
          required("verify_code", &R::verify_code));

// A guest has no email or password here; the device id is the one thing that must be sent.
struct GuestRegisterParams {
  std::string device_id;
  std::optional<std::string> sales_invite_code;
};
QV_RECORD(GuestRegisterParams,
          required("device_id", &R::device_id),
          optional("sales_invite_code", &R::sales_invite_code));

struct CheckVersionParams {
  std::string platform;
  std::string current_version;
  // A none says that no user id was given, which stays distinct from an id of 0.
  std::optional<std::int64_t> user_id;
};
QV_RECORD(CheckVersionParams,
          required("platform", &R::platform),
          required("current_version", &R::current_version),
          optional("user_id", &R::user_id));

// Only os and device_id must be present. The rest may be none, so a page that can't find out a
// detail can still register.
struct RegisterDeviceParamsInput {
  std::string os;
  std::string device_id;
  std::optional<std::string> os_version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_name;
  std::optional<std::string> app_version;
  // Three states: true, false, and none when the page did not say.
  std::optional<bool> is_emulator;
};
QV_RECORD(RegisterDeviceParamsInput,
          required("os", &R::os),
          required("device_id", &R::device_id),
          optional("os_version", &R::os_version),
          optional("device_model", &R::device_model),
          optional("device_name", &R::device_name),
          optional("app_version", &R::app_version),
          optional("is_emulator", &R::is_emulator));

// Unlike RegisterDeviceParamsInput, os is optional here, and there is no device_name.
struct TrackEventParamsInput {
  std::string device_id;
  std::string event;
  // Read as a plain string, so its content is not parsed along with the params.
  std::optional<std::string> data;  // JSON text, passed on as it is
  std::optional<std::string> os;
  std::optional<std::string> os_version;
  std::optional<std::string> device_model;
  std::optional<std::string> app_version;
};
QV_RECORD(TrackEventParamsInput,
          required("device_id", &R::device_id),
          required("event", &R::event),
          optional("data", &R::data),
          optional("os", &R::os),
          optional("os_version", &R::os_version),
          optional("device_model", &R::device_model),
          optional("app_version", &R::app_version));

struct ValidateCouponParams {
  std::string coupon_code;
  // The 0.0 only initialises the field. The row is required, so an amount that was not sent is an
  // error and never reads as zero.
  double order_amount = 0.0;  // yuan
};
QV_RECORD(ValidateCouponParams,
          required("coupon_code", &R::coupon_code),
          required("order_amount", &R::order_amount));

struct CreatePaymentOrderParams {
  std::string order_id;
  double original_amount = 0.0;  // yuan
  // The page must turn the package into text first; a JSON object in this place is an invalid
  // type.
  std::string order_snapshot;    // JSON text describing the package
  std::optional<std::string> coupon_code;
};
QV_RECORD(CreatePaymentOrderParams,
          required("order_id", &R::order_id),
          required("original_amount", &R::original_amount),
          required("order_snapshot", &R::order_snapshot),
          optional("coupon_code", &R::coupon_code));

struct CreatePaymentCheckoutParams {
  std::string payment_order_id;
  std::optional<std::string> payment_type;
};
QV_RECORD(CreatePaymentCheckoutParams,
          required("payment_order_id", &R::payment_order_id),
          optional("payment_type", &R::payment_type));

// One page of a list; the commands ask for page 1 with 20 entries when these are none.
struct PageQuery {
  // The defaults are not set here, so none reaches the command and must be replaced there.
  std::optional<std::int32_t> page;
  std::optional<std::int32_t> page_size;
  std::optional<std::string> status;
};
// Shared by the records that derive from PageQuery. The pointers name PageQuery instead of R
// because the table stands outside any record; a pointer to a base's member also works on a
// derived object. Being inline, it is one object however many sources include this header.
inline constexpr auto page_query_rows = std::tuple{
    optional("page", &PageQuery::page),
    optional("page_size", &PageQuery::page_size),
    optional("status", &PageQuery::status)};

// A type of its own and not an alias: records.cpp instantiates the readers once per type, and an
// alias would repeat the same instantiation. Error texts can then also name the command's own
// record.
struct GetUserPaymentOrdersParams : PageQuery {};
QV_RECORD_LIKE(GetUserPaymentOrdersParams, page_query_rows);

struct GetMyFeedbacksParams : PageQuery {};
QV_RECORD_LIKE(GetMyFeedbacksParams, page_query_rows);

// Has no status filter, so it lists its two fields itself instead of deriving from PageQuery,
// whose table would accept a status too.
struct GetMyInvitationsParams {
  std::optional<std::int32_t> page;
  std::optional<std::int32_t> page_size;
};
QV_RECORD(GetMyInvitationsParams,
          optional("page", &R::page),
          optional("page_size", &R::page_size));

struct SubmitFeedbackParams {
  std::string platform;
  std::string content;
};
QV_RECORD(SubmitFeedbackParams,
          required("platform", &R::platform),
          required("content", &R::content));

struct BindSalesChannelParams {
  std::string sales_invite_code;
};
QV_RECORD(BindSalesChannelParams,
          required("sales_invite_code", &R::sales_invite_code));

struct VpnConnectParams {
  std::string domain;
  std::string port;  // text, as the page sends it
  std::string group_name;
  std::string agent_protocol;
  std::string user_token;
  // The table asks only for a string, so telling the two values apart is left to the code that
  // uses the record.
  std::string smart_mode;            // "smart1" or "smart2"
  // Needs a second read, from_text<NodeExtraConfig>. Positions in an error from that read count
  // within this text and not within the params.
  std::optional<std::string> extra;  // NodeExtraConfig as JSON text
  // A none means that no limit was sent, which is not the same as 0.
  std::optional<std::uint64_t> speed_limit;
};
QV_RECORD(VpnConnectParams,
          required("domain", &R::domain),
          required("port", &R::port),
          required("group_name", &R::group_name),
          required("agent_protocol", &R::agent_protocol),
          required("user_token", &R::user_token),
          required("smart_mode", &R::smart_mode),
          optional("extra", &R::extra),
          optional("speed_limit", &R::speed_limit));

// What the page sends for one server, while SpeedTestServer is what goes to the core. There
// encrypt, protocol and test_url are plain fields, so a none here has to be replaced when copying;
// the defaults of SpeedTestServer are true, "tcp" and an empty string.
struct SpeedTestParams {
  // May be none here, but the core refuses a batch with a null id, so one must be supplied before
  // the server goes into a batch.
  std::optional<std::string> id;
  std::string server_addr;
  std::optional<std::string> token;
  std::optional<bool> encrypt;
  std::optional<std::string> protocol;
  std::optional<std::uint64_t> timeout;  // seconds
  std::optional<std::string> ws_ip;
  std::optional<bool> ws_tls;
  std::optional<std::string> test_url;
};
QV_RECORD(SpeedTestParams,
          optional("id", &R::id),
          required("server_addr", &R::server_addr),
          optional("token", &R::token),
          optional("encrypt", &R::encrypt),
          optional("protocol", &R::protocol),
          optional("timeout", &R::timeout),
          optional("ws_ip", &R::ws_ip),
          optional("ws_tls", &R::ws_tls),
          optional("test_url", &R::test_url));

// The elements are records themselves, so the table of SpeedTestParams has to stand before this
// one. One server that fails to read fails the whole batch.
struct SpeedBatchParams {
  std::vector<SpeedTestParams> servers;
  // Each server can carry a timeout of its own as well; the record keeps both and does not choose
  // between them.
  std::optional<std::uint64_t> timeout;  // seconds per server
};
QV_RECORD(SpeedBatchParams,
          required("servers", &R::servers),
          optional("timeout", &R::timeout));

struct EncryptedHttpPostParams {
  std::string address;  // a full http(s) address, or a path under the current server
  std::optional<std::string> ip;
  // Text and not an object, so the headers have to be parsed separately from the params.
  std::optional<std::string> headers;  // JSON object text
  // Required even when there is nothing to send: an empty body is passed as an empty string.
  std::string body;
};
QV_RECORD(EncryptedHttpPostParams,
          required("address", &R::address),
          optional("ip", &R::ip),
          optional("headers", &R::headers),
          required("body", &R::body));

// The same as EncryptedHttpPostParams but without a body.
struct EncryptedHttpGetParams {
  std::string address;
  std::optional<std::string> ip;
  std::optional<std::string> headers;
};
QV_RECORD(EncryptedHttpGetParams,
          required("address", &R::address),
          optional("ip", &R::ip),
          optional("headers", &R::headers));

// Both fields are required, unlike in the two request records above, where the ip may be none.
struct SetServerParams {
  std::string address;
  std::string ip;
};
QV_RECORD(SetServerParams,
          required("address", &R::address),
          required("ip", &R::ip));

// clang-format on

}  // namespace quorvane::records
