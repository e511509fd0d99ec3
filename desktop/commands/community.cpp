/*
 * Carries feedback, invitations and sales channel requests to the backend by two routes. Four of
 * the commands use the shared client through with_backend, directly or by way of pass_through, and
 * so wait for its lock. The sales event instead builds its own JSON-RPC message, seals it, posts
 * it, opens the reply and parses it. Those stages run in that order, and the first to fail ends
 * the command with its own text.
 */
#include "desktop/commands/community.hpp"

#include <chrono>
#include <iostream>

#include "desktop/backend/encrypted_http.hpp"
#include "desktop/backend/sealed_body.hpp"
#include "desktop/backend/settings.hpp"
#include "desktop/commands/frame.hpp"
#include "desktop/http/client.hpp"
#include "desktop/platform/random.hpp"
#include "desktop/settings.hpp"

namespace quorvane::commands {
namespace {

// The report has no bound upstream; one that never comes back should not hang its task forever.
constexpr std::chrono::seconds kSalesEventTimeout{30};

std::string sales_event_url() {
  std::optional<std::string> current;
  // When the global client cannot be made its error is dropped here, because the built-in base
  // address still lets the report go out.
  if (auto api = backend::encrypted_http_client_global()) current = (*api)->server_address->get();
  std::string base = current.value_or(settings::kBackendBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/encryption/rpc";
}

}  // namespace

Result<Json> submit_feedback(const records::SubmitFeedbackParams& p) {
  return pass_through("提交反馈失败: ", "tolvanet.submit_feedback",
                      Json{{"content", p.content}, {"platform", p.platform}});
}

Result<Json> get_my_feedbacks(const records::GetMyFeedbacksParams& p) {
  return pass_through("获取反馈列表失败: ", "tolvanet.get_my_feedbacks",
                      page_params(p.page, p.page_size, p.status));
}

Result<Json> get_my_invitations(const records::GetMyInvitationsParams& p) {
  return pass_through("获取邀请记录失败: ", "getMyInvitations", page_params(p.page, p.page_size));
}

Result<Json> bind_sales_channel(const records::BindSalesChannelParams& p) {
  return prefixed("绑定渠道失败: ", with_backend([&](JsonRpcClient& client) -> Result<Json> {
                    // Token and call share one hold of the client lock, so no other command
                    // running through with_backend can come between reading the token and sending
                    // it.
                    auto token = stored_token(client);
                    if (!token) return fail("未登录");
                    return call(client, "tolvanet.webview.bind_sales_channel",
                                Json{{"sales_invite_code", p.sales_invite_code}, {"token", *token}});
                  }));
}

// Stays outside with_backend, so it neither waits for the shared client's lock nor falls under
// kCommandLimit; kSalesEventTimeout is handed to the HTTP client instead.
Result<Json> report_sales_event(const std::string& invite_code, const std::string& event_type) {
  // "token" is a fresh UUID, never the session token.
  const Json request{
      {"id", platform::uuid_v4()},
      {"jsonrpc", "2.0"},
      {"method", "tolvanet.sales_event"},
      {"params",
       {{"event_type", event_type}, {"invite_code", invite_code}, {"token", platform::uuid_v4()}}}};
  const std::string text = records::to_text(request);
  std::cout << "[SalesEvent] 请求: " << text << std::endl;

  // Two failures are told apart: text that is not valid hex, and hex that decodes to an unusable
  // number of bytes, in which case the count goes into the message.
  const auto decoded = backend::decode_key(backend::backend_key_hex());
  if (decoded.hex_error) return fail("解码密钥失败: " + *decoded.hex_error);
  if (!decoded.key)
    return fail("创建加密器失败: invalid key length " + std::to_string(decoded.byte_count));
  const backend::Key& key = *decoded.key;
  auto sealed = backend::encrypt_payload(key, text);
  if (!sealed) return fail(std::move(sealed).error());

  const std::string url = sales_event_url();
  std::cout << "[SalesEvent] 发送到: " << url << std::endl;
  http::Request post;
  post.method = "POST";
  post.url = url;
  post.headers.emplace_back("Content-Type", "text/plain");
  post.body = std::move(*sealed);
  const auto reply = http::perform(http::Client{"", kSalesEventTimeout, std::nullopt}, post);
  // These two failures are handled before the status is looked at. A failed body read waits until
  // after the status check, so a 502 with a broken body reports the HTTP error, and only a 2xx
  // with a broken body reports the read error.
  if (reply.failure == http::Failure::send || reply.failure == http::Failure::head_limit)
    return fail("网络请求失败: " + reply.description);
  if (reply.status < 200 || reply.status > 299)
    return fail("HTTP 错误: " + http::status_text(reply.status));
  if (reply.failure == http::Failure::read) return fail("读取响应失败: " + reply.description);

  // The key that sealed the request also opens the reply. The failure texts are matched by
  // position, so their order must follow the fields they fill.
  auto opened = backend::open_or_fail(key, http::decode_text(reply.body, reply.content_type),
                                      {"Base64 解码响应失败: ", "响应数据太短",
                                       "解密响应失败: ", "响应非 UTF-8: ", "解密响应失败: "});
  if (!opened) return fail(std::move(opened).error());
  std::cout << "[SalesEvent] 响应: " << *opened << std::endl;
  auto value = records::parse(*opened);
  if (!value) return fail("解析响应 JSON 失败: " + value.error());
  // JSON-RPC 2.0 leaves "error" out of a successful reply, so the key's presence alone decides,
  // whatever its value.
  if (value->is_object()) {
    if (auto error = value->find("error"); error != value->end())
      return fail("RPC 错误: " + records::to_text(*error));
  }
  // Stays null when the reply has no "result" or is not an object: {"id": "a"} still ends as
  // {"response": null, "success": true}.
  Json response = nullptr;
  if (value->is_object()) {
    if (auto result = value->find("result"); result != value->end()) response = *result;
  }
  return Json{{"response", std::move(response)}, {"success", true}};
}

}  // namespace quorvane::commands
