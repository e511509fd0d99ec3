// call_rpc against the fake backend: the encrypted envelope, the token rule and every kind of
// failure text.
#include <gtest/gtest.h>

#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/commands/server.hpp"
#include "tests/backend/fake_backend.hpp"

namespace quorvane::backend {
namespace {

using commands::set_jwt_token;
using records::Json;
using testing::FakeBackend;
using testing::kTestKeyHex;

// Each test makes its own client with the backend's key, so tokens, pins and deadlines set in one
// test do not reach another. Only the last test uses the global client.
class JsonRpcCall : public ::testing::Test {
 protected:
  JsonRpcClient client(const std::string& base) { return *new_jsonrpc_client(base, kTestKeyHex); }
  // The Authorization values of the RPC requests seen, "-" where none was sent.
  std::vector<std::string> authorizations() {
    // Entries with an empty rpc_method are not RPC calls and are skipped. The result has one
    // element per call in sending order, so tests can compare the whole history at once.
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) {
      if (r["rpc_method"] == "") continue;
      out.push_back(r.contains("authorization") ? r["authorization"][0].get<std::string>() : "-");
    }
    return out;
  }
  FakeBackend backend;
};

// One method has a configured result, the other an empty behaviour, which makes the backend return
// the decrypted params. The first shows that the result is unwrapped, the second that the params
// arrive intact.
TEST_F(JsonRpcCall, ResultComesBackAndTheEnvelopeCarriesTheParams) {
  backend.configure({{"methods",
                     {{"tolvanet.get_node_info", {{"result", {{"domain", "n.test"}}}}},
                      {"tolvanet.login", Json::object()}}}});
  auto c = client(backend.http_url());
  auto r = call_rpc(c, "tolvanet.get_node_info", Json::object(), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"domain", "n.test"}}));
  // No result in the table: the fake answers with the params it decrypted.
  auto echo = call_rpc(c, "tolvanet.login", Json{{"email", "a@b.c"}}, false);
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ((*echo)["params"], (Json{{"email", "a@b.c"}}));
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The method name is inside the encrypted body, so every call goes to the same path and has the
  // same content type.
  EXPECT_EQ(seen[0]["path"], "/api/encryption/rpc");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"][0], "text/plain");
  EXPECT_EQ(seen[0]["headers"]["User-Agent"][0], "okhttp/windows/0.0.1");
}

// Five calls give five entries: nothing stored, stored but not requested, stored and sent, empty,
// and cleared. An empty token still counts as stored and arrives as the bare word "Bearer", while
// nullopt removes the header.
TEST_F(JsonRpcCall, TokenTravelsOnlyWhenTheMethodSendsItAndOneIsStored) {
  backend.configure({{"methods", {{"m", {{"result", true}}}}}});
  auto c = client(backend.http_url());
  ASSERT_TRUE(call_rpc(c, "m", Json::object(), true));   // none stored
  set_token(c, "tok-1");
  ASSERT_TRUE(call_rpc(c, "m", Json::object(), false));  // stored, not sent
  ASSERT_TRUE(call_rpc(c, "m", Json::object(), true));
  set_token(c, "");
  ASSERT_TRUE(call_rpc(c, "m", Json::object(), true));
  set_token(c, std::nullopt);
  ASSERT_TRUE(call_rpc(c, "m", Json::object(), true));
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"-", "-", "Bearer tok-1", "Bearer", "-"}));
}

// Sent as it is, this token would add a second header line. The call must fail before anything
// leaves, and the empty request log proves that it does.
TEST_F(JsonRpcCall, TokenWithALineBreakIsNeverSent) {
  backend.configure({{"methods", {{"m", {{"result", true}}}}}});
  auto c = client(backend.http_url());
  set_token(c, "tok\r\nX-Injected: 1");
  auto r = call_rpc(c, "m", Json::object(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Network error: ")) << r.error();
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(JsonRpcCall, FailuresMapToTheirTexts) {
  // Sealed with the right key, so base64 and decryption succeed and only the JSON parser can fail.
  // The base "x" is never contacted, because this client only encrypts.
  const std::string sealed_text = [] {
    auto c = *new_jsonrpc_client("x", kTestKeyHex);
    return *jsonrpc_encrypt(c, "not json");
  }();
  struct Row {
    std::string title;
    Json behaviour;
    std::string expected;  // whole text, or a prefix when it ends with "…"
  };
  // UNAUTHORIZED comes from the RPC error alone, by its code 401 or by its message in any case; an
  // HTTP status 401 keeps its own text. An error takes precedence over a result sent with it. The
  // 204 row shows that an empty body is still passed to decryption here, where it is too short.
  const std::vector<Row> rows = {
      {"unauthorized in any case", {{"error", {{"code", 500}, {"message", "Token UnAuthorized here"}}}}, "UNAUTHORIZED"},
      {"authorization header required", {{"error", {{"code", 400}, {"message", "Authorization Header Required"}}}}, "UNAUTHORIZED"},
      {"code 401", {{"error", {{"code", 401}, {"message", "expired"}}}}, "UNAUTHORIZED"},
      {"other error", {{"error", {{"code", 500}, {"message", "user_inactive: 账号未激活"}}}}, "RPC error: user_inactive: 账号未激活"},
      {"error beats result", {{"both", true}, {"result", 1}, {"error", {{"code", 1}, {"message", "no"}}}}, "RPC error: no"},
      {"null result", {{"null_result", true}}, "No result in response"},
      {"HTTP 401 is not UNAUTHORIZED", {{"status", 401}, {"raw", "denied"}}, "HTTP 401 Unauthorized: denied"},
      {"HTTP 502", {{"status", 502}, {"raw", "upstream down"}}, "HTTP 502 Bad Gateway: upstream down"},
      {"unknown status", {{"status", 599}, {"raw", ""}}, "HTTP 599 <unknown status code>: "},
      {"204 has no body to open", {{"status", 204}}, "Ciphertext too short"},
      {"plain text reply", {{"raw", "hello!"}}, "Failed to decode base64: …"},
      {"sealed non-JSON", {{"raw", sealed_text}}, "Failed to parse response: …"},
  };
  auto c = client(backend.http_url());
  for (const auto& row : rows) {
    // One client serves all rows and only the behaviour of "m" changes, so a failed call must not
    // spoil the next one.
    backend.configure({{"methods", {{"m", row.behaviour}}}});
    auto r = call_rpc(c, "m", Json::object(), true);
    ASSERT_FALSE(r) << row.title;
    // The ellipsis takes three bytes in UTF-8, so size() - 3 cuts exactly that mark and leaves the
    // prefix to compare.
    if (row.expected.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(row.expected.substr(0, row.expected.size() - 3)))
          << row.title << ": " << r.error();
    else
      EXPECT_EQ(r.error(), row.expected) << row.title;
  }
}

TEST_F(JsonRpcCall, AStalledBackendEndsTheCallAtItsDeadline) {
  backend.configure({{"stall", true}});
  auto c = client(backend.http_url());
  const auto began = std::chrono::steady_clock::now();
  // The deadline is a point in time, not a duration per call. It stays in force for every later
  // call on this client until it is moved.
  c.deadline = began + std::chrono::milliseconds(500);
  auto r = call_rpc(c, "m", Json::object(), true);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kNoAnswer)) << r.error();
  // The lower bound shows that the call really waited; 450 instead of 500 leaves room for timer
  // rounding. The upper one shows that the stall did not hold it.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Past its deadline a call is not even sent.
  const auto sent = backend.requests().size();
  // Here the whole text is compared, since a call that was never sent has no transport detail to
  // add. The unchanged log size confirms that nothing went out.
  EXPECT_EQ(call_rpc(c, "m", Json::object(), true).error(), kNoAnswer);
  EXPECT_EQ(backend.requests().size(), sent);
  // The backend answers again: so does a call with time left.
  backend.configure({{"methods", {{"m", {{"result", 1}}}}}});
  // Without a new deadline this call would be refused like the one above, even though the backend
  // answers again.
  c.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(call_rpc(c, "m", Json::object(), true));
}

// The id in the reply is not matched with that of the request, so a result under a foreign id is
// returned as usual.
TEST_F(JsonRpcCall, AnotherReplyIdIsAccepted) {
  backend.configure({{"methods", {{"m", {{"result", 7}, {"id", "not-the-request-id"}}}}}});
  auto c = client(backend.http_url());
  auto r = call_rpc(c, "m", Json::object(), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 7);
}

// The base ends in a slash and the RPC path begins with one, so the backend sees two. Callers must
// choose the form of the base themselves. The double slash misses the RPC path and the call fails.
TEST_F(JsonRpcCall, BaseUrlIsJoinedAsItIs) {
  auto c = client(backend.http_url() + "/");
  auto r = call_rpc(c, "m", Json::object(), true);
  ASSERT_FALSE(r);
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0]["path"], "//api/encryption/rpc");
}

// The pin decides only where to connect. The Host header and the certificate check still use the
// name from the url, so backend.test passes while connected to 127.0.0.1.
TEST_F(JsonRpcCall, PinnedHostIsVerifiedByItsName) {
  backend.configure({{"methods", {{"m", {{"result", "pinned"}}}}}});
  auto c = client(backend.https_url("backend.test"));
  c.pinned_ip->set("127.0.0.1");
  auto r = call_rpc(c, "m", Json::object(), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "pinned");
  EXPECT_EQ(backend.requests().at(0)["host"], "backend.test:" + std::to_string(backend.https_port()));

  // The certificate does not name 127.0.0.1: verification is on.
  auto by_ip = client("https://127.0.0.1:" + std::to_string(backend.https_port()));
  auto refused = call_rpc(by_ip, "m", Json::object(), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Network error: ")) << refused.error();

  // A pin of this form is rejected while the address is being built, which gives an error text of
  // its own instead of a network error.
  c.pinned_ip->set("::1");
  auto bad = call_rpc(c, "m", Json::object(), true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse address: ")) << bad.error();
}

// Four fields are enough to fill the record. The logged token shows that this method asks for
// authorization by itself, as the caller passes no such flag.
TEST_F(JsonRpcCall, UserBasicInfoIsReadIntoItsRecord) {
  backend.configure({{"methods",
                      {{"tolvanet.get_user_basic_info",
                        {{"result", {{"id", "u1"}, {"email", "a@b.c"}, {"is_active", true}, {"total_traffic", 42}}}}}}}});
  auto c = client(backend.http_url());
  set_token(c, "tok");
  auto info = get_user_basic_info(c);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->id, "u1");
  EXPECT_EQ(info->total_traffic, 42);
  EXPECT_EQ(authorizations(), std::vector<std::string>{"Bearer tok"});

  // The reply is a valid RPC result, so the call succeeds and the failure comes from reading it:
  // id is a number where text is expected.
  backend.configure({{"methods", {{"tolvanet.get_user_basic_info", {{"result", {{"id", 5}}}}}}}});
  auto bad = get_user_basic_info(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse user info response: ")) << bad.error();
}

// The global client takes its key from the environment variable set before the tests, and call_rpc
// succeeds only if that key matches the backend's.
TEST_F(JsonRpcCall, GlobalClientTakesTheRunTimeKeyAndTheToken) {
  auto global = jsonrpc_client_global();
  ASSERT_TRUE(global) << global.error();
  // Both calls must return the same pointer, or a token set through the command would not reach
  // other users of the client.
  EXPECT_EQ(*jsonrpc_client_global(), *global);
  auto answer = set_jwt_token("jwt-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"message", "JWT token set"}}));
  backend.configure({{"methods", {{"m", {{"result", 1}}}}}});
  {
    // The client is shared, so it is changed and used under its mutex. The block releases the lock
    // before set_jwt_token is called below, as that command works on the same client.
    std::lock_guard lock((*global)->mutex);
    (*global)->client.base_url->set(backend.http_url());
    ASSERT_TRUE(call_rpc((*global)->client, "m", Json::object(), true));
  }
  ASSERT_TRUE(set_jwt_token(std::nullopt));
  {
    std::lock_guard lock((*global)->mutex);
    // The base url set in the first block is still in place, so only the token differs between the
    // two calls.
    ASSERT_TRUE(call_rpc((*global)->client, "m", Json::object(), true));
  }
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer jwt-1", "-"}));
}

}  // namespace
}  // namespace quorvane::backend
