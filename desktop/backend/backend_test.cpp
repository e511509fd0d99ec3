// Client building and the small tables of the backend clients.
#include <gtest/gtest.h>

#include "desktop/backend/encrypted_http.hpp"
#include "desktop/backend/jsonrpc_client.hpp"

namespace quorvane::backend {
namespace {

// Both builders run on the same rows and must agree on the resolve entry, written as host:port:ip.
// A port in the URL wins, so ":8443/x" gives 8443; without one, https gives 443 and the other
// schemes tried here give 80, ftp included.
TEST(PinnedClient, PortComesFromTheUrlElseTheScheme) {
  struct Row {
    std::string ip, url, resolve;
  };
  // The IP goes into the entry as it was passed in, so an IPv6 address keeps its brackets and its
  // own colons stay apart from the separators.
  const std::vector<Row> rows = {
      {"10.0.0.1", "https://api.example.com/health", "api.example.com:443:10.0.0.1"},
      {"10.0.0.1", "http://api.example.com", "api.example.com:80:10.0.0.1"},
      {"10.0.0.1", "ftp://api.example.com", "api.example.com:80:10.0.0.1"},
      {"10.0.0.1", "https://api.example.com:8443/x", "api.example.com:8443:10.0.0.1"},
      {"[::1]", "https://api.example.com", "api.example.com:443:[::1]"},
  };
  for (const auto& row : rows) {
    auto en = build_pinned_http_client(row.ip, row.url);
    auto zh = new_pinned_http_client(row.ip, row.url);
    ASSERT_TRUE(en) << row.url << ": " << en.error();
    ASSERT_TRUE(zh) << row.url;
    EXPECT_EQ(en->resolve, row.resolve);
    EXPECT_EQ(zh->resolve, row.resolve);
    EXPECT_EQ(en->timeout, std::chrono::seconds(30));
    EXPECT_EQ(en->user_agent, "okhttp/windows/0.0.1");
  }
}

// The two builders refuse the same input and differ in the language of the prefix. An IPv6 address
// without brackets and an IPv4 address with a trailing space both count as unparsable, so callers
// must pass the IP in its exact form.
TEST(PinnedClient, FailuresNameTheirStep) {
  struct Row {
    std::string ip, url, english, chinese;
  };
  const std::vector<Row> rows = {
      {"::1", "https://a.test", "Failed to parse address: ", "解析地址失败: "},
      {"10.0.0.1 ", "https://a.test", "Failed to parse address: ", "解析地址失败: "},
      {"a.b.c.d", "https://a.test", "Failed to parse address: ", "解析地址失败: "},
      {"10.0.0.1", "a.test/health", "Invalid URL: ", "无效的URL: "},
      {"10.0.0.1", "", "Invalid URL: ", "无效的URL: "},
  };
  for (const auto& row : rows) {
    auto en = build_pinned_http_client(row.ip, row.url);
    auto zh = new_pinned_http_client(row.ip, row.url);
    ASSERT_FALSE(en) << row.ip << " " << row.url;
    ASSERT_FALSE(zh);
    // Just the prefix is compared, because the text after it describes the particular cause.
    EXPECT_TRUE(en.error().starts_with(row.english)) << en.error();
    EXPECT_TRUE(zh.error().starts_with(row.chinese)) << zh.error();
  }
}

TEST(JsonRpcMethods, OnlyTheMarkedMethodsCarryTheToken) {
  for (const char* m : {"tolvanet.login", "tolvanet.register", "tolvanet.guest_register",
                        "tolvanet.verification_code", "tolvanet.verification_email",
                        "tolvanet.check_version", "tolvanet.get_app_config",
                        "tolvanet.webview.get_user_info", "tolvanet.webview.bind_sales_channel"})
    EXPECT_FALSE(method_sends_token(m)) << m;
  for (const char* m : {"tolvanet.bind_email", "tolvanet.get_node_info", "tolvanet.get_nodes_info",
                        "tolvanet.get_user_basic_info", "tolvanet.register_device",
                        "tolvanet.track_event", "tolvanet.submit_feedback",
                        "tolvanet.get_my_feedbacks", "tolvanet.webview.get_packages",
                        "validateCoupon", "createPaymentOrder", "createPaymentCheckout",
                        "getPaymentOrderStatus", "getUserPaymentOrders", "getMyInvitations",
                        "getEnabledPaymentPlatforms"})
    EXPECT_TRUE(method_sends_token(m)) << m;
}

TEST(EncryptedHttpHeaders, OnlyAnObjectOfStringsIsRead) {
  EXPECT_TRUE(read_headers(std::nullopt).empty());
  // One bad member drops the whole map: a number or null value, or text after the closing brace,
  // gives no headers instead of an error.
  for (const char* bad : {"", "[]", "{\"a\":1}", "{\"a\":\"x\"} x", "not json", "{\"a\":null}"})
    EXPECT_TRUE(read_headers(std::string(bad)).empty()) << bad;
  // Blanks around the object are accepted, and a repeated key keeps its last value: X-A is "1",
  // then "3", and reads as "3".
  auto map = read_headers(std::string(" {\"X-A\":\"1\",\"X-B\":\"2\",\"X-A\":\"3\"} "));
  EXPECT_EQ(map, (HeaderMap{{"X-A", "3"}, {"X-B", "2"}}));
}

}  // namespace
}  // namespace quorvane::backend
