// The commands of the backend connection itself: the session token, the current server and
// its discovery, and raw encrypted requests to it. They fail only when the process-wide client
// cannot be made; everything else is an answer.
#pragma once

#include <optional>
#include <string>

#include "desktop/records/records.hpp"

namespace quorvane::commands {

// {"message": "JWT token set"}; none clears the token.
records::Result<records::Json> set_jwt_token(std::optional<std::string> token);

// The endpoint discovery of `domain` through the built-in resolver: the DomainSpeedTestResponse,
// its winner made the server of both clients.
records::Result<records::Json> fetch_domain_items_and_speedtest(const std::string& domain);

// The EncryptedHttpResponse of one request, to a full address or a path under the server.
records::Result<records::Json> encrypted_http_post(const records::EncryptedHttpPostParams& params);
records::Result<records::Json> encrypted_http_get(const records::EncryptedHttpGetParams& params);

// {"address", "ip", "success": true}, and {"address", "ip"} (null while unset).
records::Result<records::Json> set_server(const records::SetServerParams& params);
records::Result<records::Json> get_current_server();

}  // namespace quorvane::commands
