// The backend's JSON-RPC 2.0 client: encrypted bodies, the session token, one call at a time
// behind the process-wide client's lock. Blocking; call from worker threads. Error texts are
// English and reach the page behind the command's own prefix.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend/sealed_body.hpp"
#include "desktop/backend/shared_slot.hpp"
#include "desktop/http/client.hpp"
#include "desktop/platform/fifo_mutex.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::backend {

using records::Json;

struct JsonRpcClient {
  SharedSlot<std::optional<std::string>> auth_token;  // the session token; never logged
  SharedSlot<std::string> base_url;                   // replaced only by endpoint discovery
  SharedSlot<std::optional<std::string>> pinned_ip;   // the host of base_url connects here
  Key key{};
  // Every call on this client ends by then. A user's command works on a copy of the global
  // client (the slots are shared) that carries its own deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The failure of a call whose deadline passed before the service answered.
inline constexpr std::string_view kNoAnswer = "Network error: the service did not answer in time";

Result<std::string> jsonrpc_encrypt(const JsonRpcClient& client, std::string_view plaintext);
Result<std::string> jsonrpc_decrypt(const JsonRpcClient& client, std::string_view body);
Result<JsonRpcClient> new_jsonrpc_client(std::string_view base_url, std::string_view key_hex);
Result<http::Client> build_pinned_http_client(std::string_view ip, std::string_view url);

// Whether a backend method's call carries the session token ("Authorization: Bearer ...").
// Log-in, registration, verification, version, app config and the two webview methods that
// take the token in their params do not; every other method does.
bool method_sends_token(std::string_view method);

// The limit on one whole call (the pinned road's 30 s; the unpinned road gets the same).
inline constexpr std::chrono::seconds kCallTimeout{30};

// One POST to base_url + "/api/encryption/rpc", within `timeout` and the client's deadline. A
// user's command holds the global client's lock around it; event reports call without the lock
// (see send_event).
Result<Json> call_rpc(JsonRpcClient& client, std::string_view method, const Json& params,
                      bool send_token, std::chrono::milliseconds timeout = kCallTimeout);
// Replaces the stored token; none clears it.
void set_token(JsonRpcClient& client, std::optional<std::string> token);
Result<Json> take_rpc_result(records::JsonRpcResponse response);
Result<records::UserBasicInfoResponse> get_user_basic_info(JsonRpcClient& client);

// The process-wide client and the lock every backend call holds for its whole length.
struct JsonRpcGlobal {
  platform::FifoMutex mutex;  // waiters are served in the order they came
  JsonRpcClient client;
};
// Made on first use from the backend base address and key. A malformed key is a fault of the
// build: every caller then gets "Failed to create JSON-RPC client with encryption key: ...".
Result<JsonRpcGlobal*> jsonrpc_client_global();

// The limit on one event report (analytics, device registration).
inline constexpr std::chrono::seconds kEventTimeout{5};

// An event report: one call of the global client that never takes its lock, so a report that
// meets a slow or lossy network never holds up the calls of the user's own actions, and gives up
// after kEventTimeout. It goes to the backend server and with the session token of the moment.
Result<Json> send_event(std::string_view method, const Json& params);

}  // namespace quorvane::backend
