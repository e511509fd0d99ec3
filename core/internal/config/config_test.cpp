/*
 * Fixes how a start configuration is read, checked and shown. Most tests walk a table of inputs
 * and compare the outcome field by field or the error text as a whole, so rewording a message
 * breaks them. The fake DNS tests go through raw(), which keeps a missing key apart from a JSON
 * null, a difference that decides whether fake DNS is on.
 */
#include "core/internal/config/config.hpp"

#include <gtest/gtest.h>

namespace zarvex::config {
namespace {

// A null pointer stands for a missing key, while the text "null" gives a present null value. The
// text must be valid JSON, because the parse result is dereferenced unchecked.
std::optional<json::Value> raw(const char* text) {
  if (!text) return std::nullopt;
  return *json::parse(text);
}

TEST(FakeDNSConfig, EveryFormOfTheValue) {
  struct Case {
    const char* name;
    const char* raw;  // null: key absent
    bool enabled;
    std::int64_t port;
    // Tells which way the value was read: the full defaults carry "fc00::/64", an object without
    // the key leaves it empty.
    std::string ipv6_pool;
  };
  // "absent" and "null" differ in both enabled and the pool. The row with the wrong kind matches
  // "absent", because one unreadable field discards the object. The last row also shows that a
  // given pool is kept.
  const Case cases[] = {
      {"absent", nullptr, true, 5356, "fc00::/64"},
      {"true", "true", true, 5356, "fc00::/64"},
      {"true with blanks", "  true \n", true, 5356, "fc00::/64"},
      {"false", "false", false, 5356, "fc00::/64"},
      {"string", R"("yes")", true, 5356, "fc00::/64"},
      {"number", "1", true, 5356, "fc00::/64"},
      {"list", "[true]", true, 5356, "fc00::/64"},
      {"only enabled", R"({"enabled":true})", true, 5356, ""},
      {"only port: off", R"({"listen_port":6000})", false, 6000, ""},
      {"null: empty object, off", "null", false, 5356, ""},
      {"wrong field kind: unreadable", R"({"enabled":"yes"})", true, 5356, "fc00::/64"},
      {"case-insensitive keys", R"({"Enabled":true,"LISTEN_PORT":7000,"ipv6_pool":"fd00::/64"})",
       true, 7000, "fd00::/64"},
  };
  for (const auto& c : cases) {
    auto f = parse_fakedns_config(raw(c.raw));
    EXPECT_EQ(f.enabled, c.enabled) << c.name;
    EXPECT_EQ(f.listen_port, c.port) << c.name;
    EXPECT_EQ(f.ipv6_pool, c.ipv6_pool) << c.name;
    // None of the rows sets the fields from here on, so even the object forms must show the
    // defaults filled in for zero.
    EXPECT_EQ(f.listen_addr, "127.0.0.1") << c.name;
    EXPECT_EQ(f.ip_pool, "198.18.0.0/16") << c.name;
    EXPECT_EQ(f.cache_size, 10000) << c.name;
    EXPECT_EQ(f.ttl, 3600) << c.name;
  }
}

TEST(Config, LenientReading) {
  // Covers several leniencies at once: keys in other cases, a null that leaves ws_path empty,
  // unknown keys, and text after the closing brace, which the parser must tolerate for this test
  // to get as far as read_config.
  auto c = read_config(*json::parse(R"({
    "LOG_LEVEL": "debug",
    "client": {"Socks5_Port": 5080, "server_addr": "n.example:443", "token": "t",
               "encrypt": true, "protocol": "ws", "enable_udp": true, "fakedns": {"enabled":true},
               "speed_limit": 20, "ws_path": null, "unknown": [1,2],
               "routing": {"builtin_mode": true, "routing_mode": "all_proxy",
                           "rules": [{"type":"domain","match":"*.a.b","action":"block"}]}}
  } trailing)"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->log_level, "debug");
  EXPECT_EQ(c->client.socks5_port, 5080);
  EXPECT_EQ(c->client.server_addr, "n.example:443");
  EXPECT_EQ(c->client.protocol, "ws");
  EXPECT_TRUE(c->client.enable_udp);
  EXPECT_EQ(c->client.speed_limit, 20u);
  EXPECT_EQ(c->client.ws_path, "");
  ASSERT_TRUE(c->client.fakedns);
  EXPECT_TRUE(c->client.routing.builtin_mode);
  ASSERT_TRUE(c->client.routing.rules);
  EXPECT_EQ((*c->client.routing.rules)[0].match, "*.a.b");

  // A null root reads like an empty object and is no error.
  auto zero = read_config(nullptr);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->client.socks5_port, 0);
  EXPECT_FALSE(zero->client.routing.rules);
}

TEST(Config, UnreadableValues) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Number errors quote the value, the others name only its kind. A negative speed_limit and a
  // fractional port are refused rather than wrapped or rounded. The last row has an empty path,
  // hence the two blanks after "field".
  const Case cases[] = {
      {R"({"client":{"speed_limit":-1}})",
       "json: cannot unmarshal number -1 into field client.speed_limit of type uint64"},
      {R"({"client":{"socks5_port":"5080"}})",
       "json: cannot unmarshal string into field client.socks5_port of type int"},
      {R"({"client":{"socks5_port":50.5}})",
       "json: cannot unmarshal number 50.5 into field client.socks5_port of type int"},
      {R"({"client":{"enable_udp":1}})",
       "json: cannot unmarshal number 1 into field client.enable_udp of type bool"},
      {R"({"client":{"routing":{"rules":{}}}})",
       "json: cannot unmarshal object into field client.routing.rules of type []RouteRule"},
      {R"({"client":[]})", "json: cannot unmarshal array into field client of type ClientConfig"},
      {R"("text")", "json: cannot unmarshal string into field  of type config.Config"},
  };
  for (const auto& c : cases) {
    // The text itself has to parse; the failure under test belongs to read_config.
    auto r = read_config(*json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Config, ViewHidesTokenAndSortsKeys) {
  auto c = read_config(*json::parse(R"({"log_level":"info","client":{"token":"secret",
      "server_addr":"h:1","socks5_port":5080,"protocol":"tcp","fakedns": { "b" : 1, "a" : true }}})"));
  ASSERT_TRUE(c);
  // The token "secret" must not appear. The view's own keys are sorted, while the raw fakedns
  // object keeps "b" before "a" as it was given, losing only its blanks.
  EXPECT_EQ(json::write(config_view(*c)),
            R"({"client":{"enable_udp":false,"encrypt":true,"fakedns":{"b":1,"a":true},)"
            R"("protocol":"tcp","routing":{"builtin_mode":false,"routing_mode":"","rules":null},)"
            R"("server_addr":"h:1","socks5_port":5080,"ws_path":""},"log_level":"info"})");
  // Changes both optionals the other way: a removed fakedns shows as null, and a present but empty
  // rule list shows as [] where the absent one above gave null.
  c->client.fakedns.reset();
  c->client.routing.rules.emplace();
  auto v = config_view(*c);
  EXPECT_TRUE(v["client"]["fakedns"].is_null());
  EXPECT_EQ(json::write(v["client"]["routing"]["rules"]), "[]");
}

TEST(Config, OnlyWhatATunnelClientCanUse) {
  struct Case {
    const char* title;
    // Full strings rather than C strings, so that a row can hold a NUL.
    std::string protocol, server_addr;
    const char* error;  // null: usable
  };
  // The port limits are tried on both sides: 1 and 65535 pass, 0 and 65536 fail. The NUL row
  // passes its length of 14 (4 + 1 + 5 + 4), because without it the text would end after "node"
  // and fail for lacking a port instead.
  const Case cases[] = {
      {"name and port", "ws", "node.example:443", nullptr},
      {"ipv4", "tcp", "203.0.113.5:1", nullptr},
      {"ipv6 in brackets", "quic", "[2001:db8::1]:65535", nullptr},
      {"every transport", "kcp", "n:9", nullptr},
      {"h2c", "h2c", "n:9", nullptr},
      {"unknown transport", "gopher", "n:9",
       R"(client.protocol "gopher" is none of tcp, ws, h2c, kcp, quic)"},
      {"no transport", "", "n:9", R"(client.protocol "" is none of tcp, ws, h2c, kcp, quic)"},
      {"transport in capitals", "TCP", "n:9",
       R"(client.protocol "TCP" is none of tcp, ws, h2c, kcp, quic)"},
      {"no address", "tcp", "", R"(client.server_addr "" is not host:port)"},
      {"no port", "tcp", "node.example", R"(client.server_addr "node.example" is not host:port)"},
      {"empty host", "tcp", ":443", R"(client.server_addr ":443" has no host)"},
      {"NUL in the host", "tcp", std::string("node\0.evil:443", 14),
       R"(client.server_addr "node\x00.evil:443" has a blank or a control character in its host)"},
      {"blank in the host", "tcp", "no de:443",
       R"(client.server_addr "no de:443" has a blank or a control character in its host)"},
      {"port 0", "tcp", "n:0", R"(client.server_addr "n:0" has no port from 1 to 65535)"},
      {"port 65536", "tcp", "n:65536", R"(client.server_addr "n:65536" has no port from 1 to 65535)"},
      {"port a name", "tcp", "n:https", R"(client.server_addr "n:https" has no port from 1 to 65535)"},
      {"empty port", "tcp", "n:", R"(client.server_addr "n:" has no port from 1 to 65535)"},
      {"signed port", "tcp", "n:+80", R"(client.server_addr "n:+80" has no port from 1 to 65535)"},
  };
  for (const auto& c : cases) {
    // Adds the row's title to any failure below, as the assertions do not print it themselves.
    SCOPED_TRACE(c.title);
    // Everything else keeps its default, so an empty token or port 0 for SOCKS5 does not make a
    // configuration unusable.
    Config cfg;
    cfg.client.protocol = c.protocol;
    cfg.client.server_addr = c.server_addr;
    auto r = check_usable(cfg);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zarvex::config
