// The proxy core's start configuration, built from the node the user picked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/schema.hpp"

namespace quorvane::core_supervisor {

using records::Json;

// The connect command's view of the chosen node.
struct VpnConnectConfig {
  std::string node_ip;
  std::string node_port;
  std::string group_name;  // carried, not used
  std::string token;       // the user's tunnel token: never printed
  std::string protocol;    // the node's transport as the backend names it
  std::string extra;       // NodeExtraConfig as JSON text; empty when the node has none
  std::uint64_t speed_limit = 0;  // Mbit/s, 0 for none
  std::uint16_t socks5_port = 0;
  std::uint16_t http_proxy_port = 0;
  bool all_proxy = false;  // smart2: everything through the tunnel
};

// The configuration {"client": .., "log_level": ..}, sent as it is (keys in byte order); logs
// an account of it to standard output with the token redacted. An unreadable `extra` falls
// back to the defaults.
Json build_core_client_config(const VpnConnectConfig& config);

// Wraps the client object with log_level and logs the result, indented, token redacted.
Json build_core_config_json(Json client);

// The CDN front addresses of a cf_ips text: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> split_front_addresses(std::string_view cf_ips);

// The configuration as indented text with every "token" member's value replaced, for log lines.
std::string redact_token(const Json& config);

}  // namespace quorvane::core_supervisor
