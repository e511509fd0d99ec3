// Raw encrypted GET and POST to any address or to a path under the current backend server,
// whose whole outcome comes back as one EncryptedHttpResponse, never as an error. Blocking;
// call from worker threads. Error texts are Chinese and reach the page inside the answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend/sealed_body.hpp"
#include "desktop/backend/shared_slot.hpp"
#include "desktop/http/client.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::backend {

using records::EncryptedHttpResponse;
using records::Json;

struct EncryptedHttpClient {
  http::Client http_client;  // shared by every request that pins no address
  std::optional<Key> key;  // none only when made without a key text
};

struct EncryptedApiClient {
  EncryptedHttpClient encrypted_client;
  // Writers lock server_address, then server_ip; readers take one at a time.
  SharedSlot<std::optional<std::string>> server_address;
  SharedSlot<std::optional<std::string>> server_ip;
};

Result<std::string> encrypt_payload(const Key& key, std::string_view plaintext);
Result<std::string> decrypt_payload(const Key& key, std::string_view body);
Result<http::Client> new_pinned_http_client(std::string_view ip, std::string_view url);
Result<EncryptedHttpClient> new_encrypted_http_client(std::optional<std::string_view> key_hex);
Result<EncryptedApiClient> new_encrypted_api_client(std::optional<std::string_view> key_hex);

// Made on first use from the backend key; a malformed key gives every caller
// "Failed to create encrypted HTTP client: ...".
Result<EncryptedApiClient*> encrypted_http_client_global();

// Header names to values, read from the commands' `headers` JSON text.
using HeaderMap = std::map<std::string, std::string>;
// An object whose every member is a string; anything else gives no headers, silently.
HeaderMap read_headers(const std::optional<std::string>& text);

// An empty or absent ip uses the shared client; any other is pinned for this request.
EncryptedHttpResponse encrypted_post(const EncryptedHttpClient& client, std::string_view url,
                                     std::string_view body, const HeaderMap& headers,
                                     const std::optional<std::string>& ip);
EncryptedHttpResponse encrypted_get(const EncryptedHttpClient& client, std::string_view url,
                                    const HeaderMap& headers, const std::optional<std::string>& ip);

// Writes the current server pair under both locks (address first).
void store_server(EncryptedApiClient& api, std::string address, std::string ip);

// A request to params.address: an http or https URL as it stands (pinned to params.ip when
// one is given), else a path under the current server and pinned to its ip. Without a current
// server the answer is the "not initialised" error.
EncryptedHttpResponse post_to_address(EncryptedApiClient& api,
                                      const records::EncryptedHttpPostParams& params);
EncryptedHttpResponse get_from_address(EncryptedApiClient& api,
                                       const records::EncryptedHttpGetParams& params);

}  // namespace quorvane::backend
