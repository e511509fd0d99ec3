/*
 * Checks how a node address, a path, an optional front IP and the TLS flag become a WebSocket dial
 * plan. Each table row gives the inputs and the expected URL, connect address, Host header and
 * server name, and one loop compares them without any network use.
 */
#include <gtest/gtest.h>

#include "core/internal/transport/ws/ws_transport.hpp"

namespace zarvex::transport::ws {
namespace {

TEST(WSDialPlan, FrontAddressTakesOnlyTheConnect) {
  struct Row {
    const char* address;
    // When set, it replaces the host in connect_to alone: with "::1", node.test:8443 connects to
    // [::1]:8443 while the URL and both names keep node.test.
    const char* ws_ip;
    bool ws_tls;
    const char* url;
    const char* connect_to;
    const char* host_header;
    const char* server_name;
  } rows[] = {
      {"127.0.0.1:8080", "", false, "ws://127.0.0.1:8080/p", "127.0.0.1:8080", "127.0.0.1:8080",
       "127.0.0.1"},
      {"node.test:8443", "::1", true, "wss://node.test:8443/p", "[::1]:8443", "node.test:8443",
       "node.test"},
      {"node.test", "10.0.0.1", false, "ws://node.test/p", "10.0.0.1:80", "node.test",
       "node.test"},
      {"node.test", "10.0.0.1", true, "wss://node.test/p", "10.0.0.1:443", "node.test",
       "node.test"},
      // A URL keeps its scheme whatever ws_tls says; the server name is its host.
      {"wss://node.test:9000", "", false, "wss://node.test:9000/p", "node.test:9000",
       "node.test:9000", "node.test"},
      {"ws://node.test", "", true, "ws://node.test/p", "node.test:80", "node.test", "node.test"},
      {"[::1]:8080", "", false, "ws://[::1]:8080/p", "[::1]:8080", "[::1]:8080", "::1"},
  };
  for (const auto& r : rows) {
    auto p = plan_ws_dial(r.address, "/p", r.ws_ip, r.ws_tls);
    EXPECT_EQ(p.url, r.url) << r.address;
    // Judged by the expected URL rather than ws_tls, as an address with its own scheme overrides
    // that flag.
    EXPECT_EQ(p.tls, std::string_view(r.url).starts_with("wss://")) << r.address;
    EXPECT_EQ(p.connect_to, r.connect_to) << r.address;
    EXPECT_EQ(p.host_header, r.host_header) << r.address;
    EXPECT_EQ(p.server_name, r.server_name) << r.address;
    EXPECT_EQ(p.target, "/p") << r.address;
  }
  // An empty path still needs a request target, so it becomes "/".
  EXPECT_EQ(plan_ws_dial("node.test:80", "", "", false).target, "/");
}

}  // namespace
}  // namespace zarvex::transport::ws
