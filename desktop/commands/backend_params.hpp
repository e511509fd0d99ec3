// The parameter object each backend-facing command sends, built from its arguments. A value
// that is none leaves its key out, never sent as null; texts and amounts go as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/records/records.hpp"

namespace quorvane::commands {

records::Json login_params(const records::LoginParams& p);
records::Json register_params(const records::RegisterParams& p);
records::Json guest_register_params(const records::GuestRegisterParams& p);
records::Json email_verify_params(const records::EmailVerifyParams& p);
records::Json bind_email_params(const records::BindEmailParams& p);
records::Json register_device_params(const records::RegisterDeviceParamsInput& p);
records::Json track_event_params(const records::TrackEventParamsInput& p);
// {"area"} or {} for the node calls; {"category"} or {} for the configuration call.
records::Json optional_text_params(std::string_view key, const std::optional<std::string>& value);
records::Json check_version_params(const records::CheckVersionParams& p);
records::Json validate_coupon_params(const records::ValidateCouponParams& p);
records::Json create_payment_order_params(const records::CreatePaymentOrderParams& p);
records::Json create_payment_checkout_params(const records::CreatePaymentCheckoutParams& p);
// "page" (1 when none), "page_size" (20 when none), "status" only when it holds a character.
records::Json page_params(const std::optional<std::int32_t>& page,
                          const std::optional<std::int32_t>& page_size,
                          const std::optional<std::string>& status = std::nullopt);

}  // namespace quorvane::commands
