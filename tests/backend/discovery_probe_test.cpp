// Endpoint discovery against the fake backend as resolver and as every listed address: the TXT
// road, parallel probes, the fastest pair, and both process-wide clients updated.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/backend/discovery.hpp"
#include "desktop/backend/encrypted_http.hpp"
#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/backend/sealed_body.hpp"
#include "desktop/commands/server.hpp"
#include "tests/backend/fake_backend.hpp"

namespace quorvane::backend {
namespace {

using commands::get_current_server;
using records::Json;
using testing::FakeBackend;

// Encodes the raw bytes of the text, so UTF-8 goes through unchanged; the reinterpret_cast is
// needed because base64_encode takes bytes rather than chars.
std::string b64(std::string_view s) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A DoH reply whose TXT data comes quoted and in chunks, as resolvers split long records.
std::string doh_reply(const Json& items) {
  // The record text is the base64 form of the JSON list, cut in two quoted chunks with a blank
  // between them. "QUJD" has half = 2 and becomes "QU" "JD", quotes included, so discovery can
  // decode it only after dropping the quotes and joining the chunks.
  const std::string text = b64(records::to_text(items));
  const std::size_t half = text.size() / 2;
  const std::string data = "\"" + text.substr(0, half) + "\" \"" + text.substr(half) + "\"";
  // Type 16 is the DNS number of a TXT record. The extra level of braces makes Answer an array
  // holding one record, not a plain object.
  return records::to_text(Json{{"Status", 0}, {"Answer", {{{"name", "d.test."}, {"type", 16}, {"data", data}}}}});
}

// Each test gets its own backend, which plays both the DoH resolver and the probed hosts. The
// current server and the global JSON-RPC client outlive a test, so tests that expect no change
// compare against values taken beforehand.
class Discovery : public ::testing::Test {
 protected:
  std::string at(const std::string& host) { return backend.https_url(host); }
  // The resolver is reached by the name localhost, which the test certificate covers, so this
  // request needs no pinned address.
  Result<Json> discover() { return discover_api_endpoints("_api.d.test", at("localhost")); }
  // One discovery with its printed lines and how long it took.
  struct Run {
    Result<Json> result;
    std::chrono::steady_clock::duration took;
    std::string out;
  };
  // The capture is ended here, before the caller asserts anything, so a failing assertion cannot
  // leave stdout captured for later tests. The clock covers only the discovery call.
  Run run() {
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    auto r = discover();
    const auto took = std::chrono::steady_clock::now() - start;
    return Run{std::move(r), took, ::testing::internal::GetCapturedStdout()};
  }
  FakeBackend backend;
};

TEST_F(Discovery, FastestHealthyPairBecomesTheServerOfBothClients) {
  const Json items = {
      {{"a", at("slow.backend.test")}, {"i", "127.0.0.1"}},
      {{"a", at("fast.backend.test") + "/"}, {"i", "127.0.0.1,,127.0.0.2"}},
      {{"a", at("bad.backend.test")}, {"i", "127.0.0.1, 127.0.0.1"}},
      {{"a", at("upper.backend.test")}, {"i", "127.0.0.1"}},
      {{"a", at("empty.backend.test")}, {"i", "127.0.0.1"}},
      {{"a", "no-scheme.test"}, {"i", "127.0.0.1"}},
  };
  // delay_ms holds back the whole reply, body_delay_ms only its body. The fast host therefore has
  // the longest wait of all, 800 ms, but should still measure as the quickest healthy one.
  backend.configure({{"resolve", {{"body", doh_reply(items)}}},
                     {"health",
                      {{"slow.backend.test", {{"status", 200}, {"message", "ok"}, {"delay_ms", 600}}},
                       {"bad.backend.test", {{"status", 200}, {"message", "ok"}, {"delay_ms", 300}}},
                       {"fast.backend.test", {{"status", 200}, {"message", "ok"}, {"body_delay_ms", 800}}},
                       {"upper.backend.test", {{"status", 200}, {"message", "OK"}}},
                       {"empty.backend.test", {{"status", 204}}}}}});
  auto [r, took, out] = run();
  ASSERT_TRUE(r) << r.error();
  // Probes overlap: the whole run is about the slowest probe, not the sum.
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  const auto& results = (*r)["results"];
  ASSERT_EQ(results.size(), 8u) << *r;
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& x : results) seen.emplace_back(x["ip"].get<std::string>(), x["success"].get<bool>());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.2", false},
                      {"127.0.0.1", true}, {" 127.0.0.1", false}, {"127.0.0.1", false},
                      {"127.0.0.1", false}, {"127.0.0.1", false}}));
  // Indexes follow the split: 0 slow, 1 and 2 fast, 3 and 4 bad, 5 upper, 6 empty, 7 the address
  // without a scheme.
  EXPECT_GE(results[0]["duration_ms"].get<int>(), 600);
  EXPECT_LT(results[1]["duration_ms"].get<int>(), 600);  // the slow body does not count
  EXPECT_TRUE(results[4]["error"].get<std::string>().starts_with("解析地址失败: "));
  // The health message is compared with its case, so "OK" is a failure even with status 200.
  EXPECT_EQ(results[5]["error"], "健康检查失败: message=OK");
  EXPECT_EQ(results[6]["error"], "HTTP状态码: 204 No Content");
  EXPECT_TRUE(results[7]["error"].get<std::string>().starts_with("无效的URL: "));
  // An address that cannot be parsed reports zero time. Failed entries must stay out of the choice
  // of the fastest, or this 0 would win.
  EXPECT_EQ(results[7]["duration_ms"], 0);
  // A successful entry has no error key at all, rather than a null one.
  EXPECT_FALSE(results[1].contains("error"));
  const std::string fast = at("fast.backend.test") + "/";
  EXPECT_EQ((*r)["fastest"]["address"], fast);
  EXPECT_EQ((*r)["fastest"]["ip"], "127.0.0.1");
  EXPECT_EQ((*r)["fastest"]["duration_ms"], results[1]["duration_ms"]);

  EXPECT_EQ(*get_current_server(), (Json{{"address", fast}, {"ip", "127.0.0.1"}}));
  // The pointer leads to the process-wide client, so its fields show what discovery stored there,
  // not a copy made for this test.
  auto global = *jsonrpc_client_global();
  EXPECT_EQ(global->client.base_url->get(), fast);  // with its slash, as listed
  EXPECT_EQ(global->client.pinned_ip->get(), "127.0.0.1");

  EXPECT_NE(out.find("[启动] 开始获取域名配置并测速: _api.d.test\n"), std::string::npos) << out;
  // This counts the listed items, unusable one included, and not the eight probes.
  EXPECT_NE(out.find("[DoH] 获取到 6 个域名配置\n"), std::string::npos);
  EXPECT_NE(out.find("[测速] 最快节点: " + fast + " (IP: 127.0.0.1)\n"), std::string::npos);
  EXPECT_NE(out.find("  ✗ " + at("upper.backend.test") + " (IP: 127.0.0.1) - 失败: 健康检查失败: message=OK\n"),
            std::string::npos);
  EXPECT_NE(out.find("\n[更新] 已将所有 API 请求切换到最快节点\n"), std::string::npos);
  // The probe went to the listed address without its slash.
  bool probed = false;
  // The stored address ends in a slash, but the probe's path must be "/health" and not "//health".
  // The log's host value carries the port, so the port is part of the comparison.
  for (const auto& q : backend.requests())
    probed |= q["host"] == "fast.backend.test:" + std::to_string(backend.https_port()) &&
              q["path"] == "/health";
  EXPECT_TRUE(probed);
  // The resolver query has to be the first request logged, since the addresses to probe come out
  // of its answer.
  EXPECT_EQ(backend.requests().front()["query"], "name=_api.d.test&type=TXT");
}

TEST_F(Discovery, EqualTimesKeepTheEarlierProbe) {
  // Two probes of one address: whichever finishes first, the first started wins a tie.
  const Json items = {{{"a", at("one.backend.test")}, {"i", "127.0.0.1,127.0.0.1"}}};
  // No health entry is configured, so the test relies on the backend answering a probe as healthy
  // by default.
  backend.configure({{"resolve", {{"body", doh_reply(items)}}}});
  auto r = run().result;
  ASSERT_TRUE(r) << r.error();
  const auto& res = (*r)["results"];
  ASSERT_EQ(res.size(), 2u);
  // The strict comparison picks index 0 on a tie: times 3 and 2 select the second probe, 3 and 3
  // the first. Both probes share address and ip, so the duration is the only field to compare.
  const bool second_faster = res[1]["duration_ms"] < res[0]["duration_ms"];
  EXPECT_EQ((*r)["fastest"]["duration_ms"], res[second_faster ? 1 : 0]["duration_ms"]);
}

// Finding no usable host is still a successful command: the result lists the failures, has no
// "fastest" key, and nothing process-wide is changed.
TEST_F(Discovery, NoHealthyAddressLeavesBothClientsAlone) {
  const Json items = {{{"a", at("hang.backend.test")}, {"i", "127.0.0.1"}},
                      {{"a", at("down.backend.test")}, {"i", "127.0.0.1"}}};
  // The first host would answer correctly after 4000 ms, which is beyond the probe's limit of 3000
  // ms. The second has a good message but a bad status, and the status must decide.
  backend.configure({{"resolve", {{"body", doh_reply(items)}}},
                     {"health",
                      {{"hang.backend.test", {{"status", 200}, {"message", "ok"}, {"delay_ms", 4000}}},
                       {"down.backend.test", {{"status", 503}, {"message", "ok"}}}}}});
  // Values are read before the run and compared after it, because an earlier test in the same
  // process may already have switched the clients.
  auto global = *jsonrpc_client_global();
  const std::string base_before = global->client.base_url->get();
  const auto pinned_before = global->client.pinned_ip->get();
  const Json server_before = *get_current_server();
  auto [r, took, out] = run();
  ASSERT_TRUE(r) << r.error();
  // The bound lies between the 3000 ms limit and the 4000 ms reply, so it fails if a probe waits
  // for the late answer.
  EXPECT_LT(took, std::chrono::milliseconds(3900));
  EXPECT_FALSE(r->contains("fastest"));
  const auto& res = (*r)["results"];
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0]["error"], "请求超时");
  // A timed-out probe reports exactly the limit as its duration.
  EXPECT_EQ(res[0]["duration_ms"], 3000);
  EXPECT_EQ(res[1]["error"], "HTTP状态码: 503 Service Unavailable");
  EXPECT_NE(out.find("[测速] 未找到可用节点\n"), std::string::npos);
  EXPECT_NE(out.find("\n[警告] 未找到可用节点，将使用默认服务器\n"), std::string::npos);
  EXPECT_EQ(global->client.base_url->get(), base_before);
  EXPECT_EQ(global->client.pinned_ip->get(), pinned_before);
  EXPECT_EQ(*get_current_server(), server_before);
}

// Each row breaks one stage of reading the resolver's reply: status, JSON, the Answer key, its
// records, and the decoded list. A missing Answer and an empty one have different texts.
TEST_F(Discovery, ResolverFailuresEndTheCommand) {
  struct Row {
    std::string title;
    Json resolve;
    std::string expected;  // prefix
  };
  const std::vector<Row> rows = {
      {"status", {{"status", 500}, {"body", "x"}}, "DoH请求返回错误状态: 500 Internal Server Error"},
      {"not JSON", {{"body", "<html>"}}, "解析DoH响应失败: "},
      {"no Answer", {{"body", "{\"Status\":3}"}}, "DoH响应中没有Answer"},
      {"empty Answer", {{"body", "{\"Answer\":[]}"}}, "未找到TXT记录"},
      {"empty list", {{"body", doh_reply(Json::array())}}, "未找到域名配置"},
  };
  const Json server_before = *get_current_server();
  for (const auto& row : rows) {
    // configure replaces the whole behaviour, so nothing of the previous row remains.
    backend.configure({{"resolve", row.resolve}});
    auto [r, took, out] = run();
    ASSERT_FALSE(r) << row.title;
    EXPECT_TRUE(r.error().starts_with(row.expected)) << row.title << ": " << r.error();
    // The "[DoH]" line reports a list that was read, so it must not appear in any of these rows.
    EXPECT_EQ(out.find("[DoH]"), std::string::npos) << row.title;
  }
  // Nothing is expected to listen on port 1, so the connection itself fails. This gives the
  // request error rather than the HTTP status error of the first row.
  auto refused = discover_api_endpoints("d", "https://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("DoH请求失败: ")) << refused.error();
  EXPECT_EQ(*get_current_server(), server_before);
}

}  // namespace
}  // namespace quorvane::backend
