/*
 * Turns a method name and JSON params into one encrypted HTTP POST, and the reply back into a JSON
 * result or an error text. call_rpc is the centre: it serialises and encrypts, copies address and
 * pin out of the shared slots, sets the time limit, sends, and sorts the possible failures before
 * take_rpc_result hands out the value. get_user_basic_info and send_event are thin callers of it.
 * send_event works on the client that jsonrpc_client_global builds once, while get_user_basic_info
 * takes the client it is given.
 */
#include "desktop/backend/jsonrpc_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "desktop/backend/settings.hpp"
#include "desktop/platform/random.hpp"
#include "desktop/settings.hpp"
#include "desktop/text/utf8.hpp"

namespace quorvane::backend {
namespace {

// Appended to base_url as it stands, so a base_url ending in a slash would produce a double one.
constexpr std::string_view kRpcPath = "/api/encryption/rpc";

}  // namespace

Result<std::string> jsonrpc_encrypt(const JsonRpcClient& client, std::string_view plaintext) {
  return seal_or_fail(client.key, plaintext, {"Failed to create cipher: ", "Encryption failed: "});
}

Result<std::string> jsonrpc_decrypt(const JsonRpcClient& client, std::string_view body) {
  return open_or_fail(client.key, body,
                      {"Failed to decode base64: ", "Ciphertext too short",
                       "Failed to create cipher: ", "Invalid UTF-8: ", "Decryption failed: "});
}

Result<JsonRpcClient> new_jsonrpc_client(std::string_view base_url, std::string_view key_hex) {
  auto k = decode_key(key_hex);
  if (k.hex_error) return fail("Failed to decode encryption key: " + *k.hex_error);
  // Reached by valid hex of the wrong size: 62 digits decode to 31 bytes and leave the key unset.
  if (!k.key) return fail("Encryption key must be 32 bytes (64 hex characters)");
  JsonRpcClient client;
  client.key = *k.key;
  client.base_url = make_slot<std::string>(std::string(base_url));
  client.auth_token = make_slot<std::optional<std::string>>();
  client.pinned_ip = make_slot<std::optional<std::string>>();
  return client;
}

Result<http::Client> build_pinned_http_client(std::string_view ip, std::string_view url) {
  // The limit given here is only a starting value; call_rpc overwrites it with its own before
  // sending.
  return http::pin_client(ip, url, http::Client{user_agent(), kCallTimeout, std::nullopt},
                          {"Invalid URL: ", "URL missing host", "Failed to parse address: "});
}

// An exact, case-sensitive lookup in a list of exceptions, so a new or unknown method carries the
// token unless its name is added here. The array's size has to grow with the list.
bool method_sends_token(std::string_view method) {
  static constexpr std::array<std::string_view, 9> without = {
      "tolvanet.login",          "tolvanet.register",
      "tolvanet.guest_register", "tolvanet.verification_code",
      "tolvanet.verification_email", "tolvanet.check_version",
      "tolvanet.get_app_config", "tolvanet.webview.get_user_info",
      "tolvanet.webview.bind_sales_channel",
  };
  for (auto m : without)
    if (m == method) return false;
  return true;
}

Result<Json> call_rpc(JsonRpcClient& client, std::string_view method, const Json& params,
                      bool send_token, std::chrono::milliseconds timeout) {
  records::JsonRpcRequest request;
  request.method = std::string(method);
  request.params = params;
  request.id = platform::uuid_v4();
  std::string text;
  try {
    text = records::write_request(request);
  } catch (const std::exception& e) {
    // An exception from the writer becomes a failed Result, like the other failures of this call.
    return fail(std::string("Failed to serialize request: ") + e.what());
  }
  auto body = jsonrpc_encrypt(client, text);
  if (!body) return fail(std::move(body).error());

  // The pair as discovery writes it: both slots held, so a call that runs beside a discovery
  // (an event report takes no outer lock) never pairs one server's address with another's IP.
  std::string url;
  std::optional<std::string> pinned;
  {
    std::scoped_lock both(client.base_url->mutex(), client.pinned_ip->mutex());
    url = client.base_url->locked_value() + std::string(kRpcPath);
    pinned = client.pinned_ip->locked_value();
  }
  http::Client transport{user_agent(), kCallTimeout, std::nullopt};
  if (pinned) {
    auto p = build_pinned_http_client(*pinned, url);
    if (!p) return fail(std::move(p).error());
    transport = std::move(*p);
  }
  // Set after the branch above so that it holds for both roads: an event report's 5 s also
  // replaces the 30 s a pinned client was built with.
  transport.timeout = timeout;
  using Clock = std::chrono::steady_clock;
  if (client.deadline) {
    // Rounded up, so a remainder under a millisecond becomes 1 ms and not 0, which libcurl takes
    // as no limit. With a 30 s timeout and 4.2 ms left, the request gets 5 ms. The time already
    // spent on encryption counts, as the clock is read here.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*client.deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(std::string(kNoAnswer));
    transport.timeout = std::min(timeout, left);
  }

  http::Request post;
  post.method = "POST";
  post.url = url;
  post.headers.emplace_back("Content-Type", "text/plain");
  if (send_token) {
    // With no token stored, the call still goes out, just without the Authorization header.
    if (auto token = client.auth_token->get()) post.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  post.body = std::move(*body);
  auto reply = http::perform(transport, post);
  // libcurl's own clock may end the wait a little before ours.
  constexpr auto kClockSlack = std::chrono::milliseconds(100);
  // With a deadline at 10.00 s, a failure seen at 9.95 s counts as late, and one at 9.85 s keeps
  // its own error text.
  const bool late = client.deadline && Clock::now() + kClockSlack >= *client.deadline;
  // Only failures are reworded: a complete reply that arrives this late is still processed.
  if (late && reply.failure != http::Failure::none) {
    return fail(std::string(kNoAnswer) + " (" + reply.description + ")");
  }
  if (reply.failure == http::Failure::send || reply.failure == http::Failure::head_limit)
    return fail("Network error: " + reply.description);
  // Tested before the read failure, so a 500 whose body broke off is reported as HTTP 500 with
  // empty text. Redirect statuses count as errors too, and an error body is shown as received,
  // without decryption.
  if (reply.status < 200 || reply.status > 299) {
    std::string text_body = reply.failure == http::Failure::none
                                ? http::decode_text(reply.body, reply.content_type)
                                : std::string();
    return fail(fmt::format("HTTP {}: {}", http::status_text(reply.status), text_body));
  }
  if (reply.failure == http::Failure::read)
    return fail("Failed to read response: " + reply.description);

  auto plain = jsonrpc_decrypt(client, http::decode_text(reply.body, reply.content_type));
  if (!plain) return fail(std::move(plain).error());
  auto response = records::from_text<records::JsonRpcResponse>(*plain);
  if (!response) return fail("Failed to parse response: " + response.error());
  // An error takes precedence over a result when the response holds both.
  if (response->error) {
    const auto& err = *response->error;
    const std::string message = text::ascii_lower(err.message);
    // Either wording, in whatever ASCII letter case, or the code gives one fixed text that callers
    // can compare. The 401 here is the code inside the decrypted RPC error; an HTTP status 401 has
    // already returned above with its HTTP text.
    if (message.find("unauthorized") != std::string::npos ||
        message.find("authorization header required") != std::string::npos || err.code == 401)
      return fail("UNAUTHORIZED");
    return fail("RPC error: " + err.message);
  }
  return take_rpc_result(std::move(*response));
}

void set_token(JsonRpcClient& client, std::optional<std::string> token) {
  client.auth_token->set(std::move(token));
}

Result<Json> take_rpc_result(records::JsonRpcResponse response) {
  // A null result is treated like an absent one, so a method that answers null on success still
  // ends as a failure here.
  if (!response.result || response.result->is_null()) return fail("No result in response");
  return std::move(*response.result);
}

Result<records::UserBasicInfoResponse> get_user_basic_info(JsonRpcClient& client) {
  // Always asks for the token, which agrees with method_sends_token for this name. No lock is
  // taken here; that is left to the caller.
  auto result = call_rpc(client, "tolvanet.get_user_basic_info", Json::object(), true);
  if (!result) return fail(std::move(result).error());
  auto info = records::from_value<records::UserBasicInfoResponse>(*result);
  if (!info) return fail("Failed to parse user info response: " + info.error());
  return std::move(*info);
}

Result<JsonRpcGlobal*> jsonrpc_client_global() {
  struct Made {
    std::unique_ptr<JsonRpcGlobal> global;
    std::string error;
  };
  // Built once, under the language's guard for local statics. A failure is stored as well, so
  // later calls repeat its text and do not try again.
  static Made made = [] {
    Made m;
    auto client = new_jsonrpc_client(settings::kBackendBaseUrl, backend_key_hex());
    if (!client) {
      m.error = "Failed to create JSON-RPC client with encryption key: " + client.error();
      return m;
    }
    // Constructed in place and filled afterwards, because the mutex inside can be neither copied
    // nor moved.
    m.global = std::make_unique<JsonRpcGlobal>();
    m.global->client = std::move(*client);
    return m;
  }();
  if (!made.global) return fail(made.error);
  return made.global.get();
}

Result<Json> send_event(std::string_view method, const Json& params) {
  auto global = jsonrpc_client_global();
  if (!global) return fail(std::move(global).error());
  return call_rpc((*global)->client, method, params, method_sends_token(method), kEventTimeout);
}

}  // namespace quorvane::backend
