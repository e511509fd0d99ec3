/*
 * Turns the JSON start configuration into a Config, judges whether a client could run on it, and
 * renders it for display. Reading descends from the root to the client, its routing and the rules,
 * and the first unreadable value ends it with that value's error. The fakedns value is only stored
 * on the way; parse_fakedns_config interprets it separately and has a result for every input.
 * check_usable is a step of its own, so a configuration that reads without error can still be
 * refused there.
 */
#include "core/internal/config/config.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/pkg/net/address.hpp"

namespace zarvex::config {

namespace {

using json::read_field;

// Returns from the enclosing function when expr fails, so it fits only functions that return a
// Result. The error is passed on unchanged, which keeps the full path of the innermost field.
#define ZX_TRY(expr)                            \
  do {                                          \
    if (auto r_ = (expr); !r_) return fail(r_.error()); \
  } while (0)

// A null is refused here too; callers for which null means absent test for it first.
Result<void> require_object(const json::Value& v, std::string_view path, std::string_view type) {
  if (!v.is_object()) return fail(json::type_error(v, path, type));
  return {};
}

Result<void> read_rules(const json::Value& routing, RoutingConfig& out) {
  const json::Value* rules = json::lookup(routing, "rules");
  if (!rules) return {};
  if (rules->is_null()) return {};
  if (!rules->is_array()) return fail(json::type_error(*rules, "client.routing.rules", "[]RouteRule"));
  std::vector<RouteRule> list;
  for (const auto& item : *rules) {
    RouteRule r;
    // A null item still becomes a rule, with empty texts, so the list keeps its length and order:
    // [null, {...}] gives two rules.
    if (!item.is_null()) {
      ZX_TRY(require_object(item, "client.routing.rules", "RouteRule"));
      ZX_TRY(read_field(item, "type", "client.routing.rules.type", r.type));
      ZX_TRY(read_field(item, "match", "client.routing.rules.match", r.match));
      ZX_TRY(read_field(item, "action", "client.routing.rules.action", r.action));
    }
    list.push_back(std::move(r));
  }
  // Assigned only after every item was read, so a failure leaves out untouched, while an empty
  // array gives a present but empty list.
  out.rules = std::move(list);
  return {};
}

Result<void> read_routing(const json::Value& client, RoutingConfig& out) {
  const json::Value* r = json::lookup(client, "routing");
  if (!r || r->is_null()) return {};
  ZX_TRY(require_object(*r, "client.routing", "RoutingConfig"));
  // Read ahead of the plain fields, so with several bad values the error about the rules is the
  // one reported.
  ZX_TRY(read_rules(*r, out));
  ZX_TRY(read_field(*r, "builtin_mode", "client.routing.builtin_mode", out.builtin_mode));
  ZX_TRY(read_field(*r, "routing_mode", "client.routing.routing_mode", out.routing_mode));
  ZX_TRY(read_field(*r, "chinese_action", "client.routing.chinese_action", out.chinese_action));
  ZX_TRY(read_field(*r, "foreign_action", "client.routing.foreign_action", out.foreign_action));
  return {};
}

// May leave c partly filled on failure; read_config then returns the error and drops the whole
// Config.
Result<void> read_client(const json::Value& root, ClientConfig& c) {
  const json::Value* v = json::lookup(root, "client");
  if (!v || v->is_null()) return {};
  ZX_TRY(require_object(*v, "client", "ClientConfig"));
  ZX_TRY(read_field(*v, "socks5_port", "client.socks5_port", c.socks5_port));
  ZX_TRY(read_field(*v, "server_addr", "client.server_addr", c.server_addr));
  ZX_TRY(read_field(*v, "token", "client.token", c.token));
  ZX_TRY(read_field(*v, "protocol", "client.protocol", c.protocol));
  ZX_TRY(read_field(*v, "ws_path", "client.ws_path", c.ws_path));
  ZX_TRY(read_field(*v, "ws_ip", "client.ws_ip", c.ws_ip));
  ZX_TRY(read_field(*v, "ws_tls", "client.ws_tls", c.ws_tls));
  ZX_TRY(read_field(*v, "enable_udp", "client.enable_udp", c.enable_udp));
  ZX_TRY(read_field(*v, "speed_limit", "client.speed_limit", c.speed_limit));
  // Any kind of value is accepted here, even null. A stored null differs from a missing key:
  // parse_fakedns_config turns the first into disabled and the second into enabled.
  if (const json::Value* f = json::lookup(*v, "fakedns")) c.fakedns = *f;
  ZX_TRY(read_routing(*v, c.routing));
  return {};
}

json::Value rules_view(const RoutingConfig& r) {
  if (!r.rules) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& rule : *r.rules)
    list.push_back(json::Value{{"type", rule.type}, {"match", rule.match}, {"action", rule.action}});
  return list;
}

}  // namespace

Result<Config> read_config(const json::Value& v) {
  Config c;
  if (v.is_null()) return c;
  // The root has no path, so its error text shows two blanks after "field".
  ZX_TRY(require_object(v, "", "config.Config"));
  ZX_TRY(read_field(v, "log_level", "log_level", c.log_level));
  ZX_TRY(read_client(v, c.client));
  return c;
}

// Checks run in the order protocol, host:port form, host, port, and the first that fails is
// reported. The protocol must match exactly, so "TCP" is refused.
Result<void> check_usable(const Config& c) {
  const auto& cl = c.client;
  if (std::none_of(std::begin(kProtocols), std::end(kProtocols),
                   [&](const char* p) { return cl.protocol == p; })) {
    return fail(fmt::format("client.protocol {:?} is none of tcp, ws, h2c, kcp, quic",
                            cl.protocol));
  }
  auto unusable = [&](std::string_view why) {
    return fail(fmt::format("client.server_addr {:?} {}", cl.server_addr, why));
  };
  auto hp = net::split_host_port(cl.server_addr);
  if (!hp) return unusable("is not host:port");
  if (hp->host.empty()) return unusable("has no host");
  // A name or an address never holds these; a C string would also cut the name short.
  if (std::any_of(hp->host.begin(), hp->host.end(), [](char ch) {
        // Without the cast, bytes above 0x7f would be negative where char is signed and would
        // count as blanks, refusing non-ASCII names.
        return static_cast<unsigned char>(ch) <= ' ' || ch == '\x7f';
      })) {
    return unusable("has a blank or a control character in its host");
  }
  unsigned port = 0;
  const char* end = hp->port.data() + hp->port.size();
  auto [at, ec] = std::from_chars(hp->port.data(), end, port);
  // from_chars takes no sign or leading blank, so "+80" fails with ec; "80x" stops before the end;
  // "65536" parses and fails the range.
  if (hp->port.empty() || ec != std::errc{} || at != end || port == 0 || port > 65535)
    return unusable("has no port from 1 to 65535");
  return {};
}

FakeDNSConfig default_fakedns_config() { return FakeDNSConfig{}; }

FakeDNSConfig parse_fakedns_config(const std::optional<json::Value>& raw) {
  FakeDNSConfig defaults;
  if (!raw) return defaults;
  if (raw->is_boolean()) {
    defaults.enabled = raw->get<bool>();
    return defaults;
  }
  // Null passes this test and skips the object block below, so it ends as an object without
  // fields: disabled, with the usual port and pool.
  if (!raw->is_object() && !raw->is_null()) return defaults;

  // Taken field by field from zero values; a field of the wrong kind makes the whole object
  // unreadable, which gives the defaults.
  FakeDNSConfig c;
  // Zeroed so that missing fields can be told apart below: {"listen_port":6000} gives port 6000,
  // the default address and enabled false. The fields not listed here already start at zero
  // values.
  c.enabled = false;
  c.listen_port = 0;
  c.listen_addr.clear();
  c.ip_pool.clear();
  c.ipv6_pool.clear();
  c.cache_size = 0;
  c.ttl = 0;
  if (raw->is_object()) {
    const auto& o = *raw;
    bool ok = read_field(o, "enabled", "enabled", c.enabled) &&
              read_field(o, "listen_port", "listen_port", c.listen_port) &&
              read_field(o, "listen_addr", "listen_addr", c.listen_addr) &&
              read_field(o, "ip_pool", "ip_pool", c.ip_pool) &&
              read_field(o, "ipv6_pool", "ipv6_pool", c.ipv6_pool) &&
              read_field(o, "prefer_ipv6", "prefer_ipv6", c.prefer_ipv6) &&
              read_field(o, "cache_size", "cache_size", c.cache_size) &&
              read_field(o, "ttl", "ttl", c.ttl) &&
              read_field(o, "persist", "persist", c.persist) &&
              read_field(o, "persist_path", "persist_path", c.persist_path);
    // The chain stops at the first bad field with c half filled, so c is dropped as a whole.
    if (!ok) return defaults;
  }
  // An empty ipv6_pool is deliberately not replaced, since it means IPv4 only.
  if (c.listen_port == 0) c.listen_port = defaults.listen_port;
  if (c.listen_addr.empty()) c.listen_addr = defaults.listen_addr;
  if (c.ip_pool.empty()) c.ip_pool = defaults.ip_pool;
  if (c.cache_size == 0) c.cache_size = defaults.cache_size;
  if (c.ttl == 0) c.ttl = defaults.ttl;
  return c;
}

// Keys are written in the order they are inserted, so a new one has to be added at its sorted
// place.
json::Value config_view(const Config& c) {
  const auto& cl = c.client;
  json::Value routing = json::Value::object();
  routing["builtin_mode"] = cl.routing.builtin_mode;
  routing["routing_mode"] = cl.routing.routing_mode;
  routing["rules"] = rules_view(cl.routing);

  json::Value client = json::Value::object();
  client["enable_udp"] = cl.enable_udp;
  // A constant of the view; Config has no such field.
  client["encrypt"] = true;
  client["fakedns"] = cl.fakedns ? *cl.fakedns : json::Value(nullptr);
  client["protocol"] = cl.protocol;
  client["routing"] = std::move(routing);
  client["server_addr"] = cl.server_addr;
  client["socks5_port"] = cl.socks5_port;
  client["ws_path"] = cl.ws_path;

  json::Value view = json::Value::object();
  view["client"] = std::move(client);
  view["log_level"] = c.log_level;
  return view;
}

}  // namespace zarvex::config
