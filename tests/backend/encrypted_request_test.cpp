// Raw encrypted GET and POST against the fake backend, and the current server's two roads.
#include <gtest/gtest.h>

#include "desktop/backend/encrypted_http.hpp"
#include "desktop/commands/server.hpp"
#include "desktop/records/json_text.hpp"
#include "tests/backend/fake_backend.hpp"

namespace quorvane::backend {
namespace {

using commands::encrypted_http_get;
using commands::encrypted_http_post;
using commands::get_current_server;
using commands::set_server;
using records::Json;
using testing::FakeBackend;
using testing::kTestKeyHex;

// The client is built from an explicit key, the one the backend was started with, so the helper
// calls do not depend on the global clients. The command tests use the process-wide state instead.
class EncryptedRequest : public ::testing::Test {
 protected:
  EncryptedHttpClient client = *new_encrypted_http_client(std::string_view(kTestKeyHex));
  FakeBackend backend;
};

// The echo path returns what the backend saw after opening the body, sealed again for the way
// back. Finding the original text in it proves both directions.
TEST_F(EncryptedRequest, PostIsSealedAndTheReplyOpened) {
  auto r = encrypted_post(client, backend.http_url() + "/api/echo", "{\"x\":\"中\"}",
                          HeaderMap{{"X-Trace", "t1"}, {"Content-Type", "application/json"}},
                          std::nullopt);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.status_code, 200);
  // raw_body keeps the reply as it came over the wire, and body holds the decrypted text.
  EXPECT_NE(r.raw_body, r.body);
  auto echo = *records::parse(r.body);
  EXPECT_EQ(echo["body"], "{\"x\":\"中\"}");
  EXPECT_EQ(echo["headers"]["X-Trace"][0], "t1");
  // A caller Content-Type goes out beside the fixed one.
  EXPECT_EQ(echo["headers"]["Content-Type"], (Json{"text/plain", "application/json"}));
  EXPECT_FALSE(echo["headers"].contains("Authorization"));
}

TEST_F(EncryptedRequest, GetCarriesNoContentType) {
  // The empty string as pinned ip counts as no pin and the request goes out normally, unlike a
  // malformed pin, which is an error.
  auto r = encrypted_get(client, backend.http_url() + "/api/echo", HeaderMap{{"X-A", "1"}}, "");
  ASSERT_FALSE(r.error) << *r.error;
  auto echo = *records::parse(r.body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_FALSE(echo["headers"].contains("Content-Type"));
  EXPECT_EQ(echo["headers"]["X-A"][0], "1");
}

// These helpers return one answer record for success and failure alike. Callers must look at error
// as well as status_code, since a reply with status 200 can still carry an error.
TEST_F(EncryptedRequest, EveryOutcomeIsAnAnswer) {
  // A "sealed" body is encrypted by the backend before sending, a "raw" one is sent as written.
  backend.configure({{"paths",
                      {{"/err", {{"status", 500}, {"sealed", "{\"e\":1}"}}},
                       {"/plain", {{"status", 200}, {"raw", "plain words"}}},
                       {"/none", {{"status", 204}}}}}});
  // An HTTP error status is not an error of the call: the body is still decrypted and error stays
  // empty.
  auto err = encrypted_get(client, backend.http_url() + "/err", {}, std::nullopt);
  EXPECT_EQ(err.status_code, 500);
  EXPECT_EQ(err.body, "{\"e\":1}");
  EXPECT_FALSE(err.error);

  // When decryption fails, the status and the raw text are kept and only body is left empty. The
  // blank in "plain words" is outside the base64 alphabet, so decoding is the step that fails.
  auto plain = encrypted_post(client, backend.http_url() + "/plain", "{}", {}, std::nullopt);
  EXPECT_EQ(plain.status_code, 200);
  EXPECT_EQ(plain.body, "");
  EXPECT_EQ(plain.raw_body, "plain words");
  ASSERT_TRUE(plain.error);
  EXPECT_TRUE(plain.error->starts_with("解密响应失败: Base64解码失败: ")) << *plain.error;

  // An empty reply is not handed to decryption, so 204 gives no error here.
  auto none = encrypted_get(client, backend.http_url() + "/none", {}, std::nullopt);
  EXPECT_EQ(none.status_code, 204);
  EXPECT_EQ(none.raw_body, "");
  EXPECT_FALSE(none.error);

  // Without any reply the status is 0, which no HTTP server sends.
  auto refused = encrypted_get(client, "http://127.0.0.1:1/x", {}, std::nullopt);
  EXPECT_EQ(refused.status_code, 0);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("网络请求失败: ")) << *refused.error;

  // A line break in a header value would start a new header line. The request is refused as a
  // whole, not sent without that header.
  auto bad_header = encrypted_get(client, backend.http_url() + "/x", {{"X-A", "a\nb"}}, std::nullopt);
  ASSERT_TRUE(bad_header.error);
  EXPECT_TRUE(bad_header.error->starts_with("网络请求失败: "));

  auto bad_pin = encrypted_get(client, backend.http_url() + "/x", {}, "::1");
  ASSERT_TRUE(bad_pin.error);
  EXPECT_TRUE(bad_pin.error->starts_with("解析地址失败: ")) << *bad_pin.error;

  // Without a key a POST is refused, because its body could not be sealed. A GET has nothing to
  // seal, so it goes out and returns the reply unopened as body.
  auto keyless = *new_encrypted_http_client(std::nullopt);
  EXPECT_EQ(encrypted_post(keyless, backend.http_url(), "{}", {}, std::nullopt).error, "未设置加密密钥");
  auto as_is = encrypted_get(keyless, backend.http_url() + "/plain", {}, std::nullopt);
  EXPECT_EQ(as_is.body, "plain words");
  EXPECT_FALSE(as_is.error);
  // The four are /err, /plain and /none, then /plain again from the client without a key.
  EXPECT_EQ(backend.requests().size(), 4u);  // nothing went out for the refused ones
}

// The steps build on each other through the process-wide current server. The first check needs a
// process in which no server has been set yet.
TEST_F(EncryptedRequest, CommandsFollowTheCurrentServer) {
  auto before = get_current_server();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, (Json{{"address", nullptr}, {"ip", nullptr}}));
  // A path with no server set yields an ordinary answer with an error text, not a failed Result,
  // so dereferencing it is valid.
  auto unset = *encrypted_http_get(records::EncryptedHttpGetParams{"/api/x", std::nullopt, std::nullopt});
  EXPECT_EQ(unset, (Json{{"body", ""}, {"error", "未初始化：请先调用 initialize 获取服务器地址"},
                         {"raw_body", ""}, {"status_code", 0}}));

  // A pinned https server: the path road uses server_ip, the params' ip is ignored there.
  auto set = set_server({backend.https_url("api.backend.test") + "//", "127.0.0.1"});
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["success"], true);
  auto got = *encrypted_http_post({"/api/echo", std::string("10.255.255.1"),
                                   std::string("{\"X-A\":\"1\"}"), "{\"k\":1}"});
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ((*records::parse(got["body"].get<std::string>()))["body"], "{\"k\":1}");
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/echo");
  EXPECT_EQ(seen[0]["host"], "api.backend.test:" + std::to_string(backend.https_port()));
  EXPECT_EQ(seen[0]["headers"]["X-A"][0], "1");

  // Upper-case scheme is a path, appended to the server with no slash added.
  auto upper = *encrypted_http_get({"HTTPS://elsewhere", std::nullopt, std::nullopt});
  EXPECT_EQ(upper["status_code"], 0);  // https://api.backend.test:<port>HTTPS://elsewhere
  ASSERT_TRUE(upper.contains("error"));

  // The full-address road pins to its own ip; headers that are not an object of strings go.
  auto full = *encrypted_http_get({backend.https_url("other.backend.test") + "/api/echo",
                                   std::string("127.0.0.1"), std::string("[]")});
  ASSERT_FALSE(full.contains("error")) << full;
  // The newest log entry is last, so back() is the request just made.
  EXPECT_EQ(backend.requests().back()["host"], "other.backend.test:" + std::to_string(backend.https_port()));

  // The stored address keeps both slashes, as they are dropped only while joining, and the
  // full-address call before this did not replace the server.
  EXPECT_EQ(*get_current_server(),
            (Json{{"address", backend.https_url("api.backend.test") + "//"}, {"ip", "127.0.0.1"}}));

  // An empty server makes a url without a scheme.
  ASSERT_TRUE(set_server({"", ""}));
  auto empty = *encrypted_http_get({"/x", std::nullopt, std::nullopt});
  EXPECT_TRUE(empty["error"].get<std::string>().starts_with("网络请求失败: ")) << empty;
  // With a pin the url has to be parsed for its host before anything is sent, so the same "/x" now
  // fails as an invalid URL instead of a network error.
  ASSERT_TRUE(set_server({"", "127.0.0.1"}));
  auto empty_pinned = *encrypted_http_get({"/x", std::nullopt, std::nullopt});
  EXPECT_TRUE(empty_pinned["error"].get<std::string>().starts_with("无效的URL: ")) << empty_pinned;
}

}  // namespace
}  // namespace quorvane::backend
