/*
 * Builds the JSON parameter objects for backend calls from the commands' typed arguments. Required
 * fields are written straight into the object, and optional ones go through one helper that adds a
 * key only when there is a value. Paging differs: it fills in defaults and also drops an empty
 * status. The functions keep no state and check no values.
 */
#include "desktop/commands/backend_params.hpp"

namespace quorvane::commands {
namespace {

using records::Json;

constexpr std::int32_t kFirstPage = 1;
constexpr std::int32_t kDefaultPageSize = 20;

// Only presence counts: an optional holding an empty text, zero or false is still sent. A missing
// value adds no key.
template <class T>
void put_given(Json& params, std::string_view key, const std::optional<T>& value) {
  if (value) params[std::string(key)] = *value;
}

}  // namespace

// A braced list of pairs that each start with a text becomes a JSON object, not an array, so every
// entry must keep its key first.
Json login_params(const records::LoginParams& p) {
  return Json{{"captcha_code", p.captcha_code}, {"captcha_id", p.captcha_id}, {"email", p.email},
              {"password", p.password}};
}

Json register_params(const records::RegisterParams& p) {
  Json params{{"email", p.email}, {"password", p.password}, {"verify_code", p.verify_code}};
  put_given(params, "invite_code", p.invite_code);
  put_given(params, "sales_invite_code", p.sales_invite_code);
  return params;
}

Json guest_register_params(const records::GuestRegisterParams& p) {
  Json params{{"device_id", p.device_id}};
  put_given(params, "sales_invite_code", p.sales_invite_code);
  return params;
}

Json email_verify_params(const records::EmailVerifyParams& p) {
  return Json{{"captcha_code", p.captcha_code}, {"captcha_id", p.captcha_id}, {"email", p.email}};
}

Json bind_email_params(const records::BindEmailParams& p) {
  return Json{{"email", p.email}, {"password", p.password}, {"verify_code", p.verify_code}};
}

Json register_device_params(const records::RegisterDeviceParamsInput& p) {
  Json params{{"device_id", p.device_id}, {"os", p.os}};
  // The list needs one type for all its pairs, so it holds pointers to optional texts, which also
  // avoids copying them. A field of another type cannot join it and needs its own put_given line.
  for (const auto& [key, value] : {std::pair{"os_version", &p.os_version},
                                   std::pair{"device_model", &p.device_model},
                                   std::pair{"device_name", &p.device_name},
                                   std::pair{"app_version", &p.app_version}})
    put_given(params, key, *value);
  put_given(params, "is_emulator", p.is_emulator);
  return params;
}

Json track_event_params(const records::TrackEventParamsInput& p) {
  Json params{{"device_id", p.device_id}, {"event", p.event}};
  // A new optional text field needs just one more pair here, with the key spelled as the backend
  // expects it.
  for (const auto& [key, value] : {std::pair{"data", &p.data}, std::pair{"os", &p.os},
                                   std::pair{"os_version", &p.os_version},
                                   std::pair{"device_model", &p.device_model},
                                   std::pair{"app_version", &p.app_version}})
    put_given(params, key, *value);
  return params;
}

Json optional_text_params(std::string_view key, const std::optional<std::string>& value) {
  // Starts as an explicit empty object, because a default Json is null and a missing value would
  // then send null instead of {}.
  Json params = Json::object();
  put_given(params, key, value);
  return params;
}

Json check_version_params(const records::CheckVersionParams& p) {
  Json params{{"current_version", p.current_version}, {"platform", p.platform}};
  put_given(params, "user_id", p.user_id);
  return params;
}

Json validate_coupon_params(const records::ValidateCouponParams& p) {
  return Json{{"coupon_code", p.coupon_code}, {"order_amount", p.order_amount}};
}

Json create_payment_order_params(const records::CreatePaymentOrderParams& p) {
  Json params{{"order_id", p.order_id}, {"order_snapshot", p.order_snapshot},
              {"original_amount", p.original_amount}};
  put_given(params, "coupon_code", p.coupon_code);
  return params;
}

Json create_payment_checkout_params(const records::CreatePaymentCheckoutParams& p) {
  Json params{{"payment_order_id", p.payment_order_id}};
  put_given(params, "payment_type", p.payment_type);
  return params;
}

Json page_params(const std::optional<std::int32_t>& page,
                 const std::optional<std::int32_t>& page_size,
                 const std::optional<std::string>& status) {
  // Defaults replace only missing values, so a given 0 or negative number goes out unchanged. No
  // page with a size of 50 gives page 1 and page_size 50.
  Json params{{"page", page.value_or(kFirstPage)}, {"page_size", page_size.value_or(kDefaultPageSize)}};
  // Stricter than put_given, which would send an empty text: here an empty status means no filter
  // key at all.
  if (status && !status->empty()) params["status"] = *status;
  return params;
}

}  // namespace quorvane::commands
