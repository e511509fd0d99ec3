/*
 * Carries a raw GET or POST to a server and packs the outcome, good or bad, into one response
 * record. post_to_address and get_from_address first turn the address into a target, then hand
 * over to encrypted_post and encrypted_get, which build the request and meet again in exchange. A
 * POST body is sealed before sending, and a reply is opened when the client has a key. Path
 * addresses rely on the server pair in the shared slots, so store_server has to run before the
 * first of them.
 */
#include "desktop/backend/encrypted_http.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "desktop/backend/settings.hpp"

namespace quorvane::backend {
namespace {

constexpr std::chrono::seconds kTimeout{30};
constexpr std::string_view kNotInitialised = "未初始化：请先调用 initialize 获取服务器地址";

// Status stays 0 for failures without a usable reply head, such as a bad pin or a failed send.
EncryptedHttpResponse failed(std::string error, std::uint16_t status = 0) {
  EncryptedHttpResponse r;
  r.status_code = status;
  r.error = std::move(error);
  return r;
}

// Steps shared by GET and POST once the request is built: send, read, decrypt.
EncryptedHttpResponse exchange(const EncryptedHttpClient& client, http::Request request,
                               const HeaderMap& headers, const std::optional<std::string>& ip) {
  // A copy, so pinning this one request leaves the client's own transport unpinned.
  http::Client transport = client.http_client;
  if (ip && !ip->empty()) {
    auto pinned = new_pinned_http_client(*ip, request.url);
    if (!pinned) return failed(std::move(pinned).error());
    transport = std::move(*pinned);
  }
  // Appended to what the request already has: on a POST these follow Content-Type and do not
  // replace it.
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
  auto reply = http::perform(transport, request);
  if (reply.failure == http::Failure::send || reply.failure == http::Failure::head_limit)
    return failed("网络请求失败: " + reply.description);
  const auto status = static_cast<std::uint16_t>(reply.status);
  // The reply's head did arrive in this case, so its status is kept beside the error.
  if (reply.failure == http::Failure::read)
    return failed("读取响应失败: " + reply.description, status);
  EncryptedHttpResponse r;
  r.status_code = status;
  std::string text = http::decode_text(reply.body, reply.content_type);
  // An empty reply is returned with no error set; handing it to decrypt_payload would turn it into
  // a too-short failure.
  if (text.empty()) return r;
  if (!client.key) {
    r.body = text;
    r.raw_body = std::move(text);
    return r;
  }
  // The status plays no part here: the text of a 500 reply is decrypted just like that of a 200.
  auto plain = decrypt_payload(*client.key, text);
  // Stored before the outcome is checked, so a reply that cannot be decrypted, such as a
  // plain-text error page, still comes back raw beside the error.
  r.raw_body = std::move(text);
  if (!plain) {
    r.error = "解密响应失败: " + plain.error();
    return r;
  }
  r.body = std::move(*plain);
  return r;
}

// The path road: the current server without its trailing slashes, then the path as given.
struct Target {
  std::string url;
  std::optional<std::string> ip;
};
std::optional<Target> resolve_target(EncryptedApiClient& api, const std::string& address,
                                     const std::optional<std::string>& ip) {
  // The scheme test is case-sensitive and also decides whose ip counts: a full URL keeps the
  // caller's, while a path ignores it and takes the stored one.
  if (address.starts_with("http://") || address.starts_with("https://")) return Target{address, ip};
  auto server = api.server_address->get();
  auto server_ip = api.server_ip->get();
  if (!server) return std::nullopt;
  // A server text ending in two slashes plus the path /v1 joins with a single slash. Nothing is
  // inserted between them, so the path has to bring its own leading slash.
  std::string base = *server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Target{base + address, server_ip};
}

}  // namespace

Result<std::string> encrypt_payload(const Key& key, std::string_view plaintext) {
  return seal_or_fail(key, plaintext, {"创建加密器失败: ", "加密失败: "});
}

Result<std::string> decrypt_payload(const Key& key, std::string_view body) {
  return open_or_fail(
      key, body,
      {"Base64解码失败: ", "密文太短", "创建解密器失败: ", "无效的UTF-8: ", "解密失败: "});
}

Result<http::Client> new_pinned_http_client(std::string_view ip, std::string_view url) {
  return http::pin_client(ip, url, http::Client{user_agent(), kTimeout, std::nullopt},
                          {"无效的URL: ", "URL缺少host", "解析地址失败: "});
}

// A missing key is accepted and gives a client that leaves replies undecrypted. A key that is
// present but malformed fails: 62 hex digits, for example, decode to 31 bytes, and the message
// names that count.
Result<EncryptedHttpClient> new_encrypted_http_client(std::optional<std::string_view> key_hex) {
  EncryptedHttpClient client{http::Client{user_agent(), kTimeout, std::nullopt}, std::nullopt};
  if (!key_hex) return client;
  auto k = decode_key(*key_hex);
  if (k.hex_error) return fail("无效的十六进制密钥: " + *k.hex_error);
  if (!k.key) return fail(fmt::format("密钥长度必须为32字节，当前为{}字节", k.byte_count));
  client.key = *k.key;
  return client;
}

Result<EncryptedApiClient> new_encrypted_api_client(std::optional<std::string_view> key_hex) {
  auto client = new_encrypted_http_client(key_hex);
  if (!client) return fail(std::move(client).error());
  return EncryptedApiClient{std::move(*client), make_slot<std::optional<std::string>>(),
                            make_slot<std::optional<std::string>>()};
}

Result<EncryptedApiClient*> encrypted_http_client_global() {
  struct Made {
    std::unique_ptr<EncryptedApiClient> api;
    std::string error;
  };
  // The initialiser runs once even when threads race for it, and its failure is kept too: later
  // calls return the stored error without a new attempt. The static owns the client, so callers
  // must not delete the pointer.
  static Made made = [] {
    Made m;
    auto api = new_encrypted_api_client(backend_key_hex());
    if (!api) {
      m.error = "Failed to create encrypted HTTP client: " + api.error();
      return m;
    }
    m.api = std::make_unique<EncryptedApiClient>(std::move(*api));
    return m;
  }();
  if (!made.api) return fail(made.error);
  return made.api.get();
}

HeaderMap read_headers(const std::optional<std::string>& text) {
  HeaderMap map;
  if (!text) return map;
  auto value = records::parse(*text);
  if (!value || !value->is_object()) return map;
  for (const auto& [name, v] : value->items()) {
    // One member that is not a string also drops the headers collected before it: {"A":"1","B":2}
    // yields none, not just A.
    if (!v.is_string()) return {};
    map[name] = v.get<std::string>();
  }
  return map;
}

EncryptedHttpResponse encrypted_post(const EncryptedHttpClient& client, std::string_view url,
                                     std::string_view body, const HeaderMap& headers,
                                     const std::optional<std::string>& ip) {
  // Checked before a request exists, so without a key the body is not sent at all.
  if (!client.key) return failed("未设置加密密钥");
  auto sealed = encrypt_payload(*client.key, body);
  if (!sealed) return failed("加密请求体失败: " + sealed.error());
  http::Request request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.emplace_back("Content-Type", "text/plain");
  request.body = std::move(*sealed);
  return exchange(client, std::move(request), headers, ip);
}

// Needs no key: without one, exchange returns the reply text unchanged in both body and raw_body.
EncryptedHttpResponse encrypted_get(const EncryptedHttpClient& client, std::string_view url,
                                    const HeaderMap& headers, const std::optional<std::string>& ip) {
  http::Request request;
  request.url = std::string(url);
  return exchange(client, std::move(request), headers, ip);
}

void store_server(EncryptedApiClient& api, std::string address, std::string ip) {
  // Both guards last until the return, so two writers cannot leave the address of one beside the
  // ip of the other. A writer that locked in the opposite order could deadlock with this one.
  std::lock_guard address_lock(api.server_address->mutex());
  std::lock_guard ip_lock(api.server_ip->mutex());
  api.server_address->locked_value() = std::move(address);
  api.server_ip->locked_value() = std::move(ip);
}

EncryptedHttpResponse post_to_address(EncryptedApiClient& api,
                                      const records::EncryptedHttpPostParams& params) {
  auto target = resolve_target(api, params.address, params.ip);
  if (!target) return failed(std::string(kNotInitialised));
  return encrypted_post(api.encrypted_client, target->url, params.body,
                        read_headers(params.headers), target->ip);
}

EncryptedHttpResponse get_from_address(EncryptedApiClient& api,
                                       const records::EncryptedHttpGetParams& params) {
  auto target = resolve_target(api, params.address, params.ip);
  if (!target) return failed(std::string(kNotInitialised));
  return encrypted_get(api.encrypted_client, target->url, read_headers(params.headers), target->ip);
}

}  // namespace quorvane::backend
