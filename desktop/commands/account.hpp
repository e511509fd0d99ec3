// The account commands: image captcha, log-in, registration (e-mail and guest), e-mail code and
// e-mail binding, the user's profile, device registration and usage events. Each returns the
// page's value or the failure text; blocking, run on the worker pool.
#pragma once

#include <optional>
#include <string>

#include "desktop/records/records.hpp"

namespace quorvane::commands {

records::Result<records::Json> get_verification_code();
// The three that open a session keep the token their result carries, whatever "success" says.
records::Result<records::Json> login(const records::LoginParams& params);
records::Result<records::Json> register_account(const records::RegisterParams& params);
records::Result<records::Json> guest_register(const records::GuestRegisterParams& params);
records::Result<records::Json> send_email_verification(const records::EmailVerifyParams& params);
records::Result<records::Json> bind_email(const records::BindEmailParams& params);

// get_user_info: a given token is stored first; the profile call, with the basic-info call in
// its place when it cannot be made, and once more for a profile without a user token.
records::Result<records::Json> fetch_user_info(const std::optional<std::string>& jwt_token);

records::Result<records::Json> register_device(const records::RegisterDeviceParamsInput& params,
                                               const std::optional<std::string>& jwt_token);
// Never fails: a failure is one line on standard error and {"error", "success": false}.
records::Result<records::Json> track_event(const records::TrackEventParamsInput& params);

}  // namespace quorvane::commands
