/*
 * Carries out the page's account requests as backend calls and shapes the replies into the JSON
 * the page reads. Log-in, both registrations and e-mail binding share one path: call the method,
 * read the result as that command's record, store a token if there is one, then build the answer.
 * The client's stored token is the state these commands share: the session path, the user-info
 * command and device registration can replace it, and the profile call reads it. Usage events turn
 * their own failures into an ordinary answer.
 */
#include "desktop/commands/account.hpp"

#include <iostream>

#include "desktop/commands/frame.hpp"

namespace quorvane::commands {
namespace {

using records::UserBasicInfoResponse;

// Log-in and both registrations answer alike; the token their result carries is kept.
template <class Response>
Json session_answer(JsonRpcClient& client, const Response& response) {
  // Runs before the answer is built and without looking at the success flag. A reply without a
  // token leaves the stored one as it was.
  if (response.token) backend::set_token(client, *response.token);
  Json answer{{"expires_in", response.expires_in},
              {"success", response.success},
              {"token", response.token ? Json(*response.token) : Json(nullptr)},
              {"user", response.user ? records::write_user_info(*response.user) : Json(nullptr)}};
  // Decided at compile time: a record type with a message field adds the key, and for the others
  // the key is absent rather than null.
  if constexpr (requires { response.message; }) answer["message"] = response.message;
  return answer;
}

// The caller names the record type, since it cannot be deduced from the arguments. A failed call
// or an unreadable result returns before session_answer runs, so neither can change the stored
// token.
template <class Response>
Result<Json> open_session(std::string_view prefix, std::string_view method, const Json& params,
                          std::string_view what) {
  return prefixed(prefix, with_backend([&](JsonRpcClient& client) -> Result<Json> {
                    auto result = call(client, method, params);
                    if (!result) return fail(std::move(result).error());
                    auto response = read_result<Response>(*result, what);
                    if (!response) return fail(std::move(response).error());
                    return session_answer(client, *response);
                  }));
}

// Tests presence, not content: an empty first text still wins over a filled second one.
std::optional<std::string> text_or_none(const std::optional<std::string>& a,
                                        const std::optional<std::string>& b) {
  return a ? a : b;
}

// The page gets one expiry: the package's when present, else the account's. Remaining traffic is
// computed here, so a total of 100 with 30 used gives 70. Absent optional texts become null,
// except the token, which becomes an empty string.
Json user_info_answer(const UserBasicInfoResponse& p) {
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"balance", p.balance},
              {"commission", p.commission},
              {"email", p.email},
              {"expire_at", or_null(text_or_none(p.package_expire_at, p.expire_at))},
              {"id", p.id},
              {"is_active", p.is_active},
              {"last_login_at", or_null(p.last_login_at)},
              {"last_login_ip", or_null(p.last_login_ip)},
              {"my_invite_code", p.my_invite_code},
              {"package_name", or_null(p.package_name)},
              {"package_type", p.package_type},
              {"remaining_traffic", p.total_traffic - p.used_traffic},
              {"sales_code", or_null(p.sales_code)},
              {"score", p.score},
              {"speed_limit", p.speed_limit},
              {"token", p.token.value_or("")},
              {"total_traffic", p.total_traffic},
              {"used_traffic", p.used_traffic}};
}

// The profile call; its failures only send the command to the basic-info call.
Result<UserBasicInfoResponse> fetch_profile(JsonRpcClient& client) {
  auto token = stored_token(client);
  // Without a stored token no profile request is sent. The caller drops this text and goes on to
  // the basic-info call.
  if (!token) return fail("未登录");
  auto result = call(client, "tolvanet.webview.get_user_info", Json{{"token", *token}});
  if (!result) return fail(std::move(result).error());
  return read_result<UserBasicInfoResponse>(*result, "user info");
}

}  // namespace

Result<Json> get_verification_code() {
  return record_command<records::VerificationCodeResponse>(
      "获取验证码失败: ", "tolvanet.verification_code", Json::object(), "verification code");
}

Result<Json> login(const records::LoginParams& p) {
  return open_session<records::LoginResponse>("登录失败: ", "tolvanet.login", login_params(p), "login");
}

Result<Json> register_account(const records::RegisterParams& p) {
  return open_session<records::RegisterResponse>("注册失败: ", "tolvanet.register",
                                                 register_params(p), "register");
}

Result<Json> guest_register(const records::GuestRegisterParams& p) {
  return open_session<records::GuestRegisterResponse>("游客注册失败: ", "tolvanet.guest_register",
                                                      guest_register_params(p), "guest register");
}

Result<Json> send_email_verification(const records::EmailVerifyParams& p) {
  const Json params = email_verify_params(p);
  return record_command<records::VerificationEmailResponse>(
      "发送邮箱验证码失败: ", "tolvanet.verification_email", params, "email verification");
}

// Uses the session path too, so a token in the reply replaces the stored one just as after a
// log-in.
Result<Json> bind_email(const records::BindEmailParams& p) {
  return open_session<records::BindEmailResponse>("绑定邮箱失败: ", "tolvanet.bind_email",
                                                  bind_email_params(p), "bind email");
}

Result<Json> fetch_user_info(const std::optional<std::string>& jwt_token) {
  return prefixed("获取用户信息失败: ", with_backend([&](JsonRpcClient& client) -> Result<Json> {
                    // Has to come first, because the profile call takes its token from the client.
                    if (jwt_token) backend::set_token(client, *jwt_token);
                    auto profile = fetch_profile(client);
                    // The profile's own error is discarded. If the basic-info call fails as well,
                    // only that second error reaches the page.
                    if (!profile) {
                      auto basic = backend::get_user_basic_info(client);
                      if (!basic) return fail(std::move(basic).error());
                      profile = std::move(*basic);
                    }
                    // Also true when the record already came from the basic-info call and has no
                    // token, in which case that call is made a second time.
                    if (!profile->token || profile->token->empty()) {
                      // A failure here is dropped: the profile stands as it is.
                      if (auto basic = backend::get_user_basic_info(client)) {
                        // These fields are overwritten even where the basic record has none, while
                        // the rest, such as balance and e-mail, stay from the profile. Both expiry
                        // fields must be copied together: the answer prefers the package expiry,
                        // so an old one left behind would hide the new account expiry.
                        profile->token = basic->token;
                        profile->total_traffic = basic->total_traffic;
                        profile->used_traffic = basic->used_traffic;
                        profile->score = basic->score;
                        profile->speed_limit = basic->speed_limit;
                        profile->expire_at = basic->expire_at;
                        profile->package_expire_at = basic->package_expire_at;
                      }
                    }
                    return user_info_answer(*profile);
                  }));
}

Result<Json> register_device(const records::RegisterDeviceParamsInput& p,
                             const std::optional<std::string>& jwt_token) {
  // Without a token argument the stored token stays untouched and the command goes straight to the
  // report.
  if (jwt_token) {
    // The token changes in turn with the user's calls; the report itself waits for none.
    auto stored = with_backend([&](JsonRpcClient& client) -> Result<Json> {
      backend::set_token(client, *jwt_token);
      return Json();
    });
    // A failure to store the token ends the command here, so no device report is sent after it.
    if (!stored) return prefixed("注册设备失败: ", std::move(stored));
  }
  return prefixed("注册设备失败: ", report_event<records::RegisterDeviceResponse>(
                                        "tolvanet.register_device", register_device_params(p),
                                        "register device"));
}

Result<Json> track_event(const records::TrackEventParamsInput& p) {
  auto answer = report_event<records::TrackEventResponse>("tolvanet.track_event",
                                                          track_event_params(p), "track event");
  if (answer) return answer;
  std::cerr << "追踪事件失败: " << answer.error() << std::endl;
  // Returned as a successful result, so the caller sees a value with success false and not an
  // error.
  return Json{{"error", answer.error()}, {"success", false}};
}

}  // namespace quorvane::commands
