/*
 * Checks which action a target gets, with no network and no event loop: a fixture supplies a
 * resolver that reads a small in-memory table and a logger that collects its lines. The
 * table-driven tests build a new router for each row, ask it through route_blocking and compare
 * the action's text. Looked-up names are recorded too, so a row can also state whether the lists
 * and address blocks were enough to decide.
 */
#include "core/internal/routing/router.hpp"

#include <map>

#include <gtest/gtest.h>

namespace zarvex::routing {
namespace {

// The log sink and the resolver both capture this, so a fixture must stay in place and outlive the
// router built from it. The tests declare it before the router, which is therefore destroyed
// first.
struct Fixture {
  std::vector<std::string> lines;
  std::vector<std::string> lookups;
  std::map<std::string, std::string> dns{{"cn-host.example", "114.114.114.114"},
                                         {"us-host.example", "8.8.8.8"},
                                         {"single", "1.1.1.1"}};
  logger::LoggerPtr log = std::make_shared<logger::Logger>(
      "debug", [this](std::string_view l) { lines.emplace_back(l); });
  Resolver resolver() {
    return [this](const std::string& host) -> std::optional<std::string> {
      // Recorded before the search, so a look-up that finds nothing still counts as made.
      lookups.push_back(host);
      auto it = dns.find(host);
      if (it == dns.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(BuiltinRouter, ModesDecideByListsBlocksAndLookups) {
  struct Case {
    const char* mode;
    const char* target;
    const char* action;
    bool looked_up;
  };
  // Under foreign_direct, Chinese targets go direct and the others through the proxy; china_proxy
  // swaps the two. A name that resolves to nothing takes the foreign action, so nowhere.example is
  // proxy in the first mode and direct in the second. An IPv4-mapped address is judged by the IPv4
  // inside it, while localhost and the empty target are decided with no look-up.
  const Case cases[] = {
      {"foreign_direct", "www.baidu.com", "direct", false},
      {"foreign_direct", "www.google.com:443", "proxy", false},
      {"foreign_direct", "cn-host.example", "direct", true},
      {"foreign_direct", "us-host.example", "proxy", true},
      {"foreign_direct", "nowhere.example", "proxy", true},
      {"china_proxy", "nowhere.example", "direct", true},
      {"china_proxy", "www.baidu.com", "proxy", false},
      {"china_proxy", "www.google.com", "direct", false},
      {"foreign_direct", "1.2.3.4", "direct", false},
      {"foreign_direct", "8.8.8.8", "proxy", false},
      {"foreign_direct", "::ffff:1.2.3.4", "direct", false},
      {"foreign_direct", "2400:da00::6666", "proxy", false},
      {"foreign_direct", "localhost", "proxy", false},
      {"china_proxy", "", "direct", false},
      {"all_proxy", "www.baidu.com", "proxy", false},
      {"all_proxy", "nowhere.example", "proxy", false},
      {"misspelled", "www.baidu.com", "direct", false},
      {"foreign_direct", "WWW.BAIDU.COM", "proxy", true},  // names compare case-sensitively
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row, since a look-up left over from an earlier row would satisfy
    // the looked_up check.
    Fixture f;
    auto r = Router::new_builtin_router_with_mode(c.mode, f.log, f.resolver());
    EXPECT_EQ(action_text(r->route_blocking(c.target)), c.action) << c.mode << " " << c.target;
    EXPECT_EQ(!f.lookups.empty(), c.looked_up) << c.mode << " " << c.target;
  }
}

TEST(BuiltinRouter, LogsModeAndExplicitActions) {
  Fixture f;
  auto r = Router::new_builtin_router_with_mode("nonsense", f.log, f.resolver());
  EXPECT_EQ(r->mode(), "foreign_direct");
  // The unknown mode name is replaced without a warning of its own: the one line names the mode in
  // force.
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_NE(f.lines[0].find("[INFO] 内置路由模式已启用: foreign_direct - 默认模式: 中国直连，国外代理"),
            std::string::npos);

  Fixture g;
  auto e = Router::new_builtin_router(Action::block, Action::proxy, g.log, g.resolver());
  EXPECT_EQ(e->route_blocking("www.qq.com"), Action::block);
  EXPECT_EQ(e->route_blocking("nowhere.example"), Action::proxy) << "no mode: unknown is proxy";
  EXPECT_NE(g.lines[0].find("内置路由器已启用 - 中国: block, 国外: proxy"), std::string::npos);
}

TEST(RuleRouter, RuleTypes) {
  using R = config::RouteRule;
  struct Case {
    std::vector<R> rules;
    const char* target;
    const char* action;
  };
  const Case cases[] = {
      {{{"domain", "*.example.com", "block"}}, "example.com", "block"},
      {{{"domain", "*.example.com", "block"}}, "a.b.example.com", "block"},
      {{{"domain", "*.example.com", "direct"}}, "badexample.com", "proxy"},
      {{{"domain", "example.com", "direct"}}, "example.com:80", "direct"},
      {{{"domain", "example.com", "direct"}}, "a.example.com", "proxy"},
      {{{"ip", "10.0.0.0/8", "direct"}}, "10.1.2.3", "direct"},
      {{{"ip", "10.1.2.3/8", "direct"}}, "10.200.0.1", "direct"},
      {{{"ip", "10.0.0.0/8", "direct"}}, "ten.example", "proxy"},
      {{{"ip", "2001:db8::/32", "block"}}, "2001:db8::1", "block"},
      {{{"ip", "not-a-net", "block"}}, "1.2.3.4", "proxy"},
      {{{"geoip", "cn", "direct"}}, "www.baidu.com", "direct"},
      {{{"geoip", "cn", "direct"}}, "cn-host.example", "direct"},
      {{{"geoip", "cn", "direct"}}, "us-host.example", "proxy"},
      {{{"geoip", "!cn", "block"}}, "us-host.example", "block"},
      {{{"geoip", "!cn", "block"}}, "www.google.com", "block"},
      {{{"geoip", "cn", "block"}}, "nowhere.example", "proxy"},
      {{{"geoip", "!cn", "block"}}, "nowhere.example", "proxy"},
      {{{"geoip", "us", "block"}}, "8.8.8.8", "proxy"},
      {{{"other", "x", "block"}}, "x", "proxy"},
      {{{"domain", "a.com", "direct"}, {"domain", "a.com", "block"}}, "a.com", "direct"},
      {{{"domain", "a.com", "weird"}}, "a.com", "proxy"},  // an unknown action tunnels
      {{}, "a.com", "proxy"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = Router::new_router(c.rules, f.log, f.resolver());
    EXPECT_EQ(action_text(r->route_blocking(c.target)), c.action)
        << c.target << " rule " << (c.rules.empty() ? "" : c.rules[0].match);
  }
}

TEST(RuleRouter, InvalidNetworkWarnsOnce) {
  Fixture f;
  auto r = Router::new_router({{"ip", "300.0.0.0/8", "block"}}, f.log, f.resolver());
  // The warning comes from building the router, before a target has been routed.
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_NE(f.lines[0].find("[WARN] 无效的IP网络格式: 300.0.0.0/8"), std::string::npos);
  r->route_blocking("1.1.1.1");
  // The unreadable network matches nothing, so the target falls through to the default action.
  EXPECT_NE(f.lines.back().find("路由默认: 1.1.1.1 -> proxy"), std::string::npos);
}

TEST(Routing, Helpers) {
  EXPECT_EQ(parse_action("direct"), Action::direct);
  EXPECT_EQ(parse_action("Direct"), std::nullopt);
  // parse_action reports an unknown word as none, whereas rule_action turns it into proxy.
  EXPECT_EQ(rule_action("weird"), Action::proxy);
  EXPECT_EQ(root_of("a.b.c.d"), "c.d");
  EXPECT_EQ(root_of("single"), "single");
  EXPECT_TRUE(is_chinese_ip("223.5.5.5"));
  EXPECT_FALSE(is_chinese_ip("224.0.0.1"));
}

}  // namespace
}  // namespace zarvex::routing
