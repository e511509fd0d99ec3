// The backend's JSON-RPC 2.0 client: encrypted bodies, the session token, one call at a time
// behind the process-wide client's lock. Blocking; call from worker threads. Error texts are
// English and reach the page behind the command's own prefix.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend/fifo_mutex.hpp"
#include "desktop/backend/sealed_body.hpp"
#include "desktop/backend/shared_slot.hpp"
#include "desktop/http/client.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::backend {

using records::Json;

struct JsonRpcClient {
  SharedSlot<std::optional<std::string>> auth_token;  // the session token; never logged
  SharedSlot<std::string> base_url;                   // replaced only by endpoint discovery
  SharedSlot<std::optional<std::string>> pinned_ip;   // the host of base_url connects here
  Key key{};
};

Result<std::string> jsonrpc_encrypt(const JsonRpcClient& client, std::string_view plaintext);
Result<std::string> jsonrpc_decrypt(const JsonRpcClient& client, std::string_view body);
Result<JsonRpcClient> new_jsonrpc_client(std::string_view base_url, std::string_view key_hex);
Result<http::Client> build_pinned_http_client(std::string_view ip, std::string_view url);

// Whether a backend method's call carries the session token ("Authorization: Bearer ...").
// Log-in, registration, verification, version, app config and the two webview methods that
// take the token in their params do not; every other method does.
bool method_sends_token(std::string_view method);

// One POST to base_url + "/api/encryption/rpc". The caller holds the global client's lock.
Result<Json> call_rpc(JsonRpcClient& client, std::string_view method, const Json& params,
                      bool send_token);
// Replaces the stored token; none clears it.
void set_token(JsonRpcClient& client, std::optional<std::string> token);
Result<Json> take_rpc_result(records::JsonRpcResponse response);
Result<records::UserBasicInfoResponse> get_user_basic_info(JsonRpcClient& client);

// The process-wide client and the lock every backend call holds for its whole length.
struct JsonRpcGlobal {
  FifoMutex mutex;  // waiters are served in the order they came
  JsonRpcClient client;
};
// Made on first use from the backend base address and key. A malformed key is a fault of the
// build: every caller then gets "Failed to create JSON-RPC client with encryption key: ...".
Result<JsonRpcGlobal*> jsonrpc_client_global();

}  // namespace quorvane::backend
