/*
 * Checks the start configuration from three sides: the JSON returned, the exact bytes of the
 * request body made from it, and the text printed on the way. Most tests begin with node(), change
 * what they are about, and build through built(), which swallows the log. Tests about the log call
 * build_core_client_config themselves under a capture. Because the front address is picked at
 * random, tests with several fronts repeat the build instead of trusting one result.
 */
#include "desktop/core_supervisor/start_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "desktop/records/json_text.hpp"

namespace quorvane::core_supervisor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The token is a text that occurs nowhere else in the configuration, so finding it in a log can
// only mean that it leaked.
VpnConnectConfig node(std::string protocol, std::string extra, bool all_proxy = false) {
  VpnConnectConfig c;
  c.node_ip = "node.example";
  c.node_port = "8443";
  c.group_name = "hk";
  c.token = "secret-tunnel-token";
  c.protocol = std::move(protocol);
  c.extra = std::move(extra);
  c.speed_limit = 50;
  c.socks5_port = 5080;
  c.http_proxy_port = 8581;
  c.all_proxy = all_proxy;
  return c;
}

// Captures and drops the log. Captures of one stream cannot be nested, so this must not be called
// while a test is capturing standard output.
Json built(const VpnConnectConfig& c) {
  testing::internal::CaptureStdout();
  Json config = build_core_client_config(c);
  testing::internal::GetCapturedStdout();
  return config;
}

// The members appear sorted by key, not in the order the builder adds them, because the JSON
// object keeps its keys sorted. "TCP" also shows that the protocol is put in lower case.
TEST(CoreConfig, NodeWithoutExtraHasTheNineMembersInByteOrder) {
  testing::internal::CaptureStdout();
  (void)build_core_client_config(node("TCP", ""));
  const std::string log = testing::internal::GetCapturedStdout();
  // Logged indented two spaces, "key": value, sorted keys, the token redacted.
  EXPECT_THAT(log, HasSubstr("=== 最终 Zarvex 配置 ===\n"
                             "{\n"
                             "  \"client\": {\n"
                             "    \"enable_udp\": true,\n"
                             "    \"encrypt\": true,\n"
                             "    \"fakedns\": true,\n"
                             "    \"protocol\": \"tcp\",\n"
                             "    \"routing\": {\n"
                             "      \"builtin_mode\": true,\n"
                             "      \"routing_mode\": \"foreign_direct\"\n"
                             "    },\n"
                             "    \"server_addr\": \"node.example:8443\",\n"
                             "    \"socks5_port\": 5080,\n"
                             "    \"speed_limit\": 50,\n"
                             "    \"token\": \"***\"\n"
                             "  },\n"
                             "  \"log_level\": \"info\"\n"
                             "}\n"
                             "======================\n"));
}

// The start request's body as the core receives it, byte for byte, for nodes whose text once
// took a round trip through the indented form: escapes, the largest speed limit, invalid UTF-8
// (replaced), CDN members and an empty node.
TEST(CoreConfig, StartBodiesByteForByte) {
  // Sets every field that differs between the rows. The SOCKS5 port is not among them, which is
  // why each body below has 5080.
  const auto make = [](std::string ip, std::string port, std::string token, std::string protocol,
                       std::string extra, std::uint64_t limit, bool all_proxy) {
    VpnConnectConfig c = node(std::move(protocol), std::move(extra), all_proxy);
    c.node_ip = std::move(ip);
    c.node_port = std::move(port);
    c.token = std::move(token);
    c.speed_limit = limit;
    return c;
  };
  // The largest limit is 2^64 - 1 and must be written as a whole number, digit for digit. The
  // token in that row is split after \x01 because the "c" that follows would otherwise be read as
  // part of the hex escape. In the invalid UTF-8 row each bad byte becomes one U+FFFD, three bytes
  // long.
  const struct {
    const char* title;
    VpnConnectConfig node;
    std::string body;
  } cases[] = {
      {"plain tcp", make("node.example", "8443", "secret-tunnel-token", "TCP", "", 50, false),
       R"({"config":{"client":{"enable_udp":true,"encrypt":true,"fakedns":true,"protocol":"tcp",)"
       R"("routing":{"builtin_mode":true,"routing_mode":"foreign_direct"},)"
       R"("server_addr":"node.example:8443","socks5_port":5080,"speed_limit":50,)"
       R"("token":"secret-tunnel-token"},"log_level":"info"}})"},
      {"escapes and the largest limit",
       make("2001:db8::1", "443", "tok\"en\\with\x01" "controls\n", "Quic", "",
            18446744073709551615ull, true),
       R"({"config":{"client":{"enable_udp":true,"encrypt":true,"fakedns":true,"protocol":"quic",)"
       R"("routing":{"builtin_mode":true,"routing_mode":"all_proxy"},)"
       R"("server_addr":"2001:db8::1:443","socks5_port":5080,"speed_limit":18446744073709551615,)"
       R"("token":"tok\"en\\with\u0001controls\n"},"log_level":"info"}})"},
      {"CDN node",
       make("cdn.node", "80", "t", "WS",
            R"({"cf_ips":" 9.9.9.9 ","server_addr":"front.example:443","ws_tls":"False",)"
            R"("ws_path":"/路径?q=\"x\""})",
            0, false),
       R"({"config":{"client":{"enable_udp":true,"encrypt":true,"fakedns":true,"protocol":"ws",)"
       R"("routing":{"builtin_mode":true,"routing_mode":"foreign_direct"},)"
       R"("server_addr":"front.example:443","socks5_port":5080,"speed_limit":0,"token":"t",)"
       R"("ws_ip":"9.9.9.9","ws_path":"/路径?q=\"x\"","ws_tls":false},"log_level":"info"}})"},
      {"invalid UTF-8", make("n\xff\xfe.example", "1", "bad\xc3utf8", "kcp", "{}", 7, true),
       R"({"config":{"client":{"enable_udp":true,"encrypt":true,"fakedns":true,"protocol":"kcp",)"
       R"("routing":{"builtin_mode":true,"routing_mode":"all_proxy"},)"
       "\"server_addr\":\"n\xef\xbf\xbd\xef\xbf\xbd.example:1\",\"socks5_port\":5080,"
       "\"speed_limit\":7,\"token\":\"bad\xef\xbf\xbdutf8\"},\"log_level\":\"info\"}}"},
      {"empty node, unreadable extra", make("", "", "", "", "not json", 0, false),
       R"({"config":{"client":{"enable_udp":true,"encrypt":true,"fakedns":true,"protocol":"",)"
       R"("routing":{"builtin_mode":true,"routing_mode":"foreign_direct"},"server_addr":":",)"
       R"("socks5_port":5080,"speed_limit":0,"token":""},"log_level":"info"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Json body = Json::object();
    // The start request carries the configuration under "config", so the comparison covers the
    // body as a whole.
    body["config"] = built(c.node);
    EXPECT_EQ(records::to_text(body), c.body);
  }
}

// The flag changes only routing_mode; builtin_mode stays true even when everything goes through
// the tunnel.
TEST(CoreConfig, SmartModesChooseTheRoutingMode) {
  EXPECT_EQ(built(node("tcp", "", true))["client"]["routing"]["routing_mode"], "all_proxy");
  EXPECT_EQ(built(node("tcp", "", false))["client"]["routing"]["routing_mode"], "foreign_direct");
  EXPECT_EQ(built(node("tcp", "", true))["client"]["routing"]["builtin_mode"], true);
}

// One node and the client members expected from it. A row without fronts expects no CDN members at
// all, and its ws_tls and ws_path are then not looked at.
struct CdnCase {
  const char* title;
  const char* protocol;
  const char* extra;
  // Expected client members; ws_ip "" means absent, and any_of lists the allowed fronts.
  std::vector<std::string> fronts;
  const char* server_addr;
  // Must be set in every row that has fronts, because the test reads it without asking first.
  std::optional<bool> ws_tls;
  // An absent value means the member must be missing; an empty text means it must be there and
  // empty, as one row checks.
  std::optional<std::string> ws_path;
};

// The rows fall into three groups: ws nodes with usable fronts, nodes whose fronts do not count
// (only commas, or a protocol other than ws), and extra texts that cannot be read or say nothing.
// The last two groups must give the same plain client.
TEST(CoreConfig, CdnNodesTable) {
  const std::vector<CdnCase> cases = {
      {"ws with one front", "ws", R"({"cf_ips":"1.1.1.1"})", {"1.1.1.1"}, "node.example:8443",
       true, std::nullopt},
      {"upper-case WS is a CDN node, sent as ws", "WS", R"({"cf_ips":"1.1.1.1"})", {"1.1.1.1"},
       "node.example:8443", true, std::nullopt},
      {"white space, empty piece, trailing comma", "ws",
       R"({"cf_ips":"  1.1.1.1 ,, 2.2.2.2\t,"})", {"1.1.1.1", "2.2.2.2"}, "node.example:8443",
       true, std::nullopt},
      {"extra server_addr, ws_tls False, empty ws_path", "ws",
       R"({"cf_ips":"3.3.3.3","server_addr":"cdn.example:443","ws_tls":"False","ws_path":""})",
       {"3.3.3.3"}, "cdn.example:443", false, ""},
      {"ws_tls TRUE in capitals", "ws", R"({"cf_ips":"3.3.3.3","ws_tls":"TRUE","ws_path":"/p"})",
       {"3.3.3.3"}, "node.example:8443", true, "/p"},
      {"ws_tls 1 is not true", "ws", R"({"cf_ips":"3.3.3.3","ws_tls":"1"})", {"3.3.3.3"},
       "node.example:8443", false, std::nullopt},
      {"empty extra server_addr kept", "ws", R"({"cf_ips":"3.3.3.3","server_addr":""})",
       {"3.3.3.3"}, "", true, std::nullopt},
      {"only commas: no CDN members", "ws", R"({"cf_ips":" , ,"})", {}, "node.example:8443",
       std::nullopt, std::nullopt},
      {"tcp ignores cf_ips and server_addr", "tcp",
       R"({"cf_ips":"1.1.1.1","server_addr":"cdn.example:443"})", {}, "node.example:8443",
       std::nullopt, std::nullopt},
      {"JSON null is unreadable", "ws", "null", {}, "node.example:8443", std::nullopt,
       std::nullopt},
      {"empty array is unreadable", "ws", "[]", {}, "node.example:8443", std::nullopt,
       std::nullopt},
      {"bare word is unreadable", "ws", "cdn", {}, "node.example:8443", std::nullopt,
       std::nullopt},
      {"empty object changes nothing", "ws", "{}", {}, "node.example:8443", std::nullopt,
       std::nullopt},
      {"cf_ips of the wrong type is unreadable", "ws", R"({"cf_ips":5})", {},
       "node.example:8443", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Repeated because the front is random. In the row with stray commas two of the four pieces
    // are empty; if they were kept, 20 rounds would miss them only about once in a million runs.
    for (int round = 0; round < 20; ++round) {
      const Json client = built(node(c.protocol, c.extra))["client"];
      std::string lower_protocol = c.protocol;
      for (auto& ch : lower_protocol) ch = static_cast<char>(std::tolower(ch));
      EXPECT_EQ(client["protocol"], lower_protocol);
      EXPECT_EQ(client["server_addr"], c.server_addr);
      if (c.fronts.empty()) {
        EXPECT_FALSE(client.contains("ws_ip"));
        EXPECT_FALSE(client.contains("ws_tls"));
        EXPECT_FALSE(client.contains("ws_path"));
        // Nine is the size of the plain client, so this also catches an unexpected member that the
        // three checks above do not name.
        EXPECT_EQ(client.size(), 9u);
        continue;
      }
      // Ends the test if the member is missing, since the next line reads its text.
      ASSERT_TRUE(client.contains("ws_ip"));
      EXPECT_THAT(c.fronts, ::testing::Contains(client["ws_ip"].get<std::string>()));
      EXPECT_EQ(client["ws_tls"], *c.ws_tls);
      if (c.ws_path) {
        EXPECT_EQ(client["ws_path"], *c.ws_path);
      } else {
        EXPECT_FALSE(client.contains("ws_path"));
      }
    }
  }
}

// Stops as soon as all three fronts have been seen. With an even choice, the chance that one is
// still missing after 200 rounds is too small to matter, so a failure means a front is never
// picked.
TEST(CoreConfig, EveryFrontIsChosenSometimes) {
  std::set<std::string> seen;
  for (int round = 0; round < 200 && seen.size() < 3; ++round) {
    seen.insert(built(node("ws", R"({"cf_ips":"a.example,b.example,c.example"})"))["client"]
                         ["ws_ip"]
                             .get<std::string>());
  }
  EXPECT_EQ(seen.size(), 3u);
}

// The two halves belong together: redacting the configuration itself would keep the log clean too,
// but the core would then receive "***" as its token.
TEST(CoreConfig, LogNeverShowsTheTokenButTheConfigurationCarriesIt) {
  testing::internal::CaptureStdout();
  const Json config = build_core_client_config(node("ws", R"({"cf_ips":"1.1.1.1"})"));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(config["client"]["token"], "secret-tunnel-token");
  EXPECT_THAT(log, Not(HasSubstr("secret-tunnel-token")));
  EXPECT_THAT(log, HasSubstr("=== 最终 Zarvex 配置 ==="));
  EXPECT_THAT(log, HasSubstr("使用 CDN 配置: server_addr=node.example:8443, ws_ip=1.1.1.1, ws_tls=true"));
  // The closing rule of 22 signs has a line to itself, which marks the end of the logged
  // configuration.
  EXPECT_THAT(log, HasSubstr("\n" + std::string(22, '=') + "\n"));
}

// Three ways to end with the defaults, each with its own log line: no extra at all, text that is
// not JSON, and JSON that reads well but whose cf_ips holds no address. Each capture is closed
// before the next one begins.
TEST(CoreConfig, ExtraLogLines) {
  testing::internal::CaptureStdout();
  (void)build_core_client_config(node("tcp", ""));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("extra 为空，使用默认配置\n"));
  testing::internal::CaptureStdout();
  (void)build_core_client_config(node("tcp", "nope"));
  const std::string bad = testing::internal::GetCapturedStdout();
  EXPECT_THAT(bad, HasSubstr("extra 解析失败: "));
  EXPECT_THAT(bad, HasSubstr(", 使用默认配置\n"));
  testing::internal::CaptureStdout();
  (void)build_core_client_config(node("ws", R"({"cf_ips":","})"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Warning: cf_ips 为空，使用默认配置\n"));
}

// Tests the splitter alone: spaces are trimmed, empty pieces dropped and the order kept. Empty
// text and text with nothing but separators both give an empty list, which the builder takes as
// "no CDN".
TEST(CoreConfig, SplitFrontAddresses) {
  EXPECT_EQ(split_front_addresses(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_front_addresses("").empty());
  EXPECT_TRUE(split_front_addresses(" , ").empty());
}

}  // namespace
}  // namespace quorvane::core_supervisor
