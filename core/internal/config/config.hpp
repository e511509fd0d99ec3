// The start configuration of one tunnel client, as the start request carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/json/json.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::config {

struct RouteRule {
  std::string type;    // "domain", "ip" or "geoip"
  std::string match;
  std::string action;  // "direct", "proxy" or "block"; other texts pass through unchecked
};

struct RoutingConfig {
  // Absent when the start request had no "rules" key; the config view tells the two apart.
  std::optional<std::vector<RouteRule>> rules;
  bool builtin_mode = false;
  std::string routing_mode;    // "all_proxy", "china_proxy" or "foreign_direct"
  std::string chinese_action;  // with builtin_mode and no routing_mode; "direct" when invalid
  std::string foreign_action;  // likewise; "proxy" when invalid
};

struct ClientConfig {
  std::int64_t socks5_port = 0;  // 0 lets the system choose
  std::string server_addr;       // host:port; [v6]:port
  std::string token;
  std::string protocol;          // "tcp", "ws", "kcp", "h2c" or "quic"
  std::string ws_path;           // empty: "/api/v1/rpc/message"
  std::string ws_ip;             // "ws" only: address dialled instead of the node's host
  bool ws_tls = false;
  bool enable_udp = false;
  std::uint64_t speed_limit = 0;  // Mbit/s per direction over all tunnels; 0 is no limit
  std::optional<json::Value> fakedns;  // kept raw, read when the client starts
  RoutingConfig routing;
};

struct Config {
  std::string log_level;
  ClientConfig client;
};

// Reads leniently: keys match exactly or ignoring case, unknown keys are ignored, absent
// keys and nulls leave zero values. A wrong kind, a fraction for an integer or a negative
// speed_limit fails with the reader's error text.
Result<Config> read_config(const json::Value& v);

// The transports a tunnel client can dial.
inline constexpr const char* kProtocols[] = {"tcp", "ws", "h2c", "kcp", "quic"};

// Whether a tunnel client could work from the configuration at all: a transport it knows and
// a node address it can dial (a host and a port from 1 to 65535). The error says which field
// and why, naming its value.
Result<void> check_usable(const Config& c);

struct FakeDNSConfig {
  bool enabled = true;
  std::int64_t listen_port = 5356;
  std::string listen_addr = "127.0.0.1";
  std::string ip_pool = "198.18.0.0/16";
  std::string ipv6_pool = "fc00::/64";  // empty: IPv4 only
  bool prefer_ipv6 = false;
  std::int64_t cache_size = 10000;
  std::int64_t ttl = 3600;  // seconds
  bool persist = false;     // read and not used
  std::string persist_path;  // read and not used
};

FakeDNSConfig default_fakedns_config();
// Never fails: absent, true, or anything not an object gives the defaults, enabled; false
// gives them disabled; an object is taken field by field (a missing "enabled" turns fake DNS
// off) with the zero ones among port, address, IPv4 pool, cache size and TTL defaulted.
FakeDNSConfig parse_fakedns_config(const std::optional<json::Value>& raw);

// The configuration as the config route shows it: no token, keys in byte order.
json::Value config_view(const Config& c);

}  // namespace zarvex::config
