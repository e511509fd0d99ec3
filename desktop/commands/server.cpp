/*
 * Runs the connection commands on the process-wide backend clients: the JSON-RPC client takes the
 * token, the encrypted HTTP client sends raw requests and holds the current server. A command that
 * needs a client fetches it first and passes a failure on unchanged before doing anything else.
 * Discovery is handed over whole.
 */
#include "desktop/commands/server.hpp"

#include <mutex>

#include "desktop/backend/discovery.hpp"
#include "desktop/backend/encrypted_http.hpp"
#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/settings.hpp"

namespace quorvane::commands {
namespace {

using records::fail;
using records::Json;
using records::Result;

// Keeps an unset value in the answer as null, so that get_current_server has the same two keys
// before and after a server is set.
Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Result<Json> set_jwt_token(std::optional<std::string> token) {
  auto global = backend::jsonrpc_client_global();
  if (!global) return fail(std::move(global).error());
  // Held until the return, so the token cannot change under another holder of this mutex.
  std::lock_guard lock((*global)->mutex);
  backend::set_token((*global)->client, std::move(token));
  return Json{{"message", "JWT token set"}};
}

Result<Json> fetch_domain_items_and_speedtest(const std::string& domain) {
  return backend::discover_api_endpoints(domain, settings::kDohResolver);
}

Result<Json> encrypted_http_post(const records::EncryptedHttpPostParams& params) {
  auto api = backend::encrypted_http_client_global();
  if (!api) return fail(std::move(api).error());
  // A request that went wrong is described inside the record, so the caller must read the value
  // and not just test for an error.
  return records::to_value(backend::post_to_address(**api, params));
}

Result<Json> encrypted_http_get(const records::EncryptedHttpGetParams& params) {
  auto api = backend::encrypted_http_client_global();
  if (!api) return fail(std::move(api).error());
  return records::to_value(backend::get_from_address(**api, params));
}

Result<Json> set_server(const records::SetServerParams& params) {
  auto api = backend::encrypted_http_client_global();
  if (!api) return fail(std::move(api).error());
  backend::store_server(**api, params.address, params.ip);
  // Echoes the parameters; nothing is read back from the client.
  return Json{{"address", params.address}, {"ip", params.ip}, {"success", true}};
}

Result<Json> get_current_server() {
  auto api = backend::encrypted_http_client_global();
  if (!api) return fail(std::move(api).error());
  return Json{{"address", optional_text((*api)->server_address->get())},
              {"ip", optional_text((*api)->server_ip->get())}};
}

}  // namespace quorvane::commands
