// The command bodies against the fake backend, which really encrypts: answers with their exact
// keys, failure texts behind each command's prefix, the session token, list shapes and defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "desktop/backend/encrypted_http.hpp"
#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/app_info.hpp"
#include "desktop/commands/backend_params.hpp"
#include "desktop/commands/commerce.hpp"
#include "desktop/commands/community.hpp"
#include "desktop/commands/nodes.hpp"
#include "desktop/testing/temp_dir.hpp"
#include "tests/backend/fake_backend.hpp"

namespace quorvane::commands {
namespace {

using records::Json;
using records::Result;
using testing::FakeBackend;

// Runs the command functions against an in-process fake backend and checks their answers, error
// texts, stored token and the requests they caused. The client returned here is shared by the
// whole process, so the fixture points it at its own backend and clears its state before each
// test. A test then loads a table of replies keyed by RPC method, runs a command, and inspects the
// answer or the recorded requests. Most cases are rows in a table, with the command call held as a
// lambda. The parameter builders, the app info and the link opener are tested without a backend.
backend::JsonRpcClient& global_client() { return (*backend::jsonrpc_client_global())->client; }

// GoogleTest builds a new fixture object for each test, so the fake backend and its request log
// start afresh, while the global client and its token live on.
class Commands : public ::testing::Test {
 protected:
  // The backend member is already constructed when this runs, so its address is known. A token
  // left by an earlier test would add authorization headers and change which calls fetch_user_info
  // makes, hence the reset to nullopt and not to "", which counts as a stored token.
  void SetUp() override {
    auto& c = global_client();
    c.base_url->set(backend.http_url());
    c.pinned_ip->set(std::nullopt);
    c.auth_token->set(std::nullopt);
  }
  // Each table entry describes the reply to one RPC method: a result, an error, an HTTP status
  // with a raw body, a null result, or a delay in milliseconds.
  void methods(const Json& table) { backend.configure({{"methods", table}}); }
  // The RPC requests seen, oldest first.
  std::vector<Json> calls() {
    std::vector<Json> out;
    // Requests with an empty method name are left out, so that counts and orders compared by the
    // tests cover RPC calls alone.
    for (auto& r : backend.requests())
      if (r["rpc_method"] != "") out.push_back(r);
    return out;
  }
  // Reduces calls() to the method names, keeping arrival order, for tests that check which call
  // reached the backend first.
  std::vector<std::string> called_methods() {
    std::vector<std::string> out;
    for (auto& r : calls()) out.push_back(r["rpc_method"]);
    return out;
  }
  FakeBackend backend;
};

// A user as the backend sends it, with an integer balance, one key the answer must drop, and no
// my_invite_code.
Json user_json() { return {{"id", "u1"}, {"email", "a@b.c"}, {"balance", 3}, {"is_active", true}, {"extra", 1}}; }
// The same user as a command answers it: the balance 3 becomes 3.0, "extra" is gone, and the
// absent my_invite_code appears as null.
Json user_answer() {
  return {{"balance", 3.0}, {"email", "a@b.c"}, {"id", "u1"}, {"is_active", true}, {"my_invite_code", nullptr}};
}
// A node with a negative port, an integer score, a null "extra", an unknown key "more" and no
// tags, so one record covers several conversion rules.
Json node_json(const std::string& domain) {
  return {{"group_id", "g"}, {"group_name", "G"}, {"domain", domain}, {"port", -443},
          {"agent_protocol", "ws"}, {"area", "hk"}, {"score", 5}, {"extra", nullptr}, {"more", 1}};
}
// What node_json must turn into: the port keeps its sign, 5 becomes 5.0, the null "extra" stays as
// a known key, "more" is dropped and the missing tags become an empty array.
Json node_answer(const std::string& domain) {
  return {{"agent_protocol", "ws"}, {"area", "hk"}, {"domain", domain}, {"extra", nullptr},
          {"group_id", "g"}, {"group_name", "G"}, {"port", -443}, {"score", 5.0}, {"tags", Json::array()}};
}

using Body = std::function<Result<Json>()>;

// Ties a command to the RPC method it must send and the texts its failures must start with. The
// failure test and the token test both walk these rows, so a command added to the list is covered
// by both.
struct Command {
  std::string name;
  // Used as the key of the fake's reply table, so a wrong name here would leave the command
  // without its prepared reply.
  std::string method;
  // Put in front of every inner error text, whether it comes from the transport, the RPC error or
  // the parser.
  std::string prefix;
  std::string parse_text;  // empty for commands that pass the result on
  // The lambdas capture nothing and carry their arguments inside, so a row can be run any number
  // of times.
  Body run;
};

// One row per backend-facing command that goes through the frame.
std::vector<Command> frame_commands() {
  // Builds a fresh list on each call. Each row must cause exactly one request, because the token
  // test compares the number of requests with the number of rows. Commands with a flow of their
  // own, such as fetch_user_info with its second call or track_event with its failures as answers,
  // have separate tests.
  return {
      {"get_verification_code", "tolvanet.verification_code", "获取验证码失败: ",
       "Failed to parse verification code response: ", [] { return get_verification_code(); }},
      {"login", "tolvanet.login", "登录失败: ", "Failed to parse login response: ",
       [] { return login({"a@b.c", "pw", "cid", "code"}); }},
      {"register", "tolvanet.register", "注册失败: ", "Failed to parse register response: ",
       [] { return register_account({"a@b.c", "pw", "123456", std::nullopt, std::nullopt}); }},
      {"guest_register", "tolvanet.guest_register", "游客注册失败: ",
       "Failed to parse guest register response: ", [] { return guest_register({"dev", std::nullopt}); }},
      {"send_email_verification", "tolvanet.verification_email", "发送邮箱验证码失败: ",
       "Failed to parse email verification response: ",
       [] { return send_email_verification({"a@b.c", "cid", "code"}); }},
      {"bind_email", "tolvanet.bind_email", "绑定邮箱失败: ", "Failed to parse bind email response: ",
       [] { return bind_email({"a@b.c", "pw", "123456"}); }},
      {"get_node_information", "tolvanet.get_node_info", "获取节点信息失败: ",
       "Failed to parse node info response: ", [] { return get_node_information(std::nullopt, std::nullopt); }},
      {"get_all_nodes_information", "tolvanet.get_nodes_info", "获取所有节点信息失败: ", "",
       [] { return get_all_nodes_information(std::nullopt, std::nullopt); }},
      {"get_app_config", "tolvanet.get_app_config", "获取应用配置失败: ",
       "Failed to parse app config response: ", [] { return get_app_config(std::nullopt); }},
      {"check_version", "tolvanet.check_version", "检查版本更新失败: ",
       "Failed to parse check version response: ", [] { return check_version({"windows", "0.0.1", std::nullopt}); }},
      {"register_device", "tolvanet.register_device", "注册设备失败: ",
       "Failed to parse register device response: ",
       [] { return register_device({"windows", "dev", {}, {}, {}, {}, {}}, std::nullopt); }},
      {"get_packages", "tolvanet.webview.get_packages", "获取套餐列表失败: ", "", [] { return get_packages(); }},
      {"validate_coupon", "validateCoupon", "验证优惠券失败: ", "Failed to parse validate coupon response: ",
       [] { return validate_coupon({"OFF", 10}); }},
      {"create_payment_order", "createPaymentOrder", "创建支付订单失败: ",
       "Failed to parse create payment order response: ",
       [] { return create_payment_order({"o1", 19.9, "{}", std::nullopt}); }},
      {"get_enabled_payment_platforms", "getEnabledPaymentPlatforms", "获取支付平台失败: ", "",
       [] { return get_enabled_payment_platforms(); }},
      {"create_payment_checkout", "createPaymentCheckout", "创建支付Checkout失败: ",
       "Failed to parse create payment checkout response: ",
       [] { return create_payment_checkout({"p1", std::nullopt}); }},
      {"get_payment_order_status", "getPaymentOrderStatus", "获取支付订单状态失败: ",
       "Failed to parse payment order status response: ", [] { return get_payment_order_status("p1"); }},
      {"get_user_payment_orders", "getUserPaymentOrders", "获取订单列表失败: ", "",
       [] { return get_user_payment_orders({}); }},
      {"submit_feedback", "tolvanet.submit_feedback", "提交反馈失败: ", "",
       [] { return submit_feedback({"linux", "hi"}); }},
      {"get_my_feedbacks", "tolvanet.get_my_feedbacks", "获取反馈列表失败: ", "",
       [] { return get_my_feedbacks({}); }},
      {"get_my_invitations", "getMyInvitations", "获取邀请记录失败: ", "",
       [] { return get_my_invitations({}); }},
  };
}

TEST_F(Commands, SuccessAnswersCarryExactlyTheirKeys) {
  // The result is what the backend replies and the answer is the complete JSON the command must
  // give back, not a subset.
  struct Row {
    std::string method;
    Json result;
    Body run;
    Json answer;
  };
  // Holds every key of the version answer, so nothing is defaulted; the expected answer below
  // lists the same ten keys and values.
  const Json check = {{"platform", "win"}, {"latest_version", "1"}, {"min_version", "0"},
                      {"update_message", "m"}, {"download_url", "https://d"}, {"release_notes", "r"},
                      {"needs_update", true}, {"force_update", false}, {"current_version", "9"},
                      {"enable_purchase", true}};
  const Json check_answer = {{"current_version", "9"}, {"download_url", "https://d"}, {"enable_purchase", true},
                             {"force_update", false}, {"latest_version", "1"}, {"min_version", "0"},
                             {"needs_update", true}, {"platform", "win"}, {"release_notes", "r"},
                             {"update_message", "m"}};
  // A backend "success": false is still a successful command answer, as in the login, e-mail and
  // coupon rows. Unknown keys are dropped and absent optional ones become null. The bind_email row
  // replies with an array, read by position as success, message, token, user and expires_in. An
  // empty checkout object gives "" for the two identifying texts and null for the rest. Pass-on
  // commands return any JSON, even a bare text or 42.
  const std::vector<Row> rows = {
      {"tolvanet.verification_code", {{"captcha_id", "c"}, {"captcha_image", "data:x"}, {"expires_in", 60}, {"x", 1}},
       [] { return get_verification_code(); },
       {{"captcha_id", "c"}, {"captcha_image", "data:x"}, {"expires_in", 60}}},
      {"tolvanet.login", {{"success", false}, {"token", "t"}, {"user", user_json()}, {"expires_in", 9}, {"message", "m"}},
       [] { return login({"a@b.c", "pw", "cid", "code"}); },
       {{"expires_in", 9}, {"success", false}, {"token", "t"}, {"user", user_answer()}}},
      {"tolvanet.register", {{"success", true}, {"message", "ok"}, {"expires_in", 1}},
       [] { return register_account({"a@b.c", "pw", "1", "", std::nullopt}); },
       {{"expires_in", 1}, {"message", "ok"}, {"success", true}, {"token", nullptr}, {"user", nullptr}}},
      {"tolvanet.guest_register", {{"success", true}, {"message", "g"}, {"token", ""}, {"user", nullptr}, {"expires_in", 2}},
       [] { return guest_register({"dev", "S1"}); },
       {{"expires_in", 2}, {"message", "g"}, {"success", true}, {"token", ""}, {"user", nullptr}}},
      {"tolvanet.verification_email", {{"success", false}, {"message", "slow down"}, {"expires_in", 0}},
       [] { return send_email_verification({"a@b.c", "cid", "code"}); },
       {{"expires_in", 0}, {"message", "slow down"}, {"success", false}}},
      {"tolvanet.bind_email", Json::array({true, "bound", "t2", user_json(), 5}),
       [] { return bind_email({"a@b.c", "pw", "1"}); },
       {{"expires_in", 5}, {"message", "bound"}, {"success", true}, {"token", "t2"}, {"user", user_answer()}}},
      {"tolvanet.get_node_info", node_json("n1"), [] { return get_node_information(std::nullopt, std::nullopt); },
       node_answer("n1")},
      {"tolvanet.get_nodes_info", {{"nodes", {node_json("a"), node_json("b")}}, {"total", 2}},
       [] { return get_all_nodes_information(std::nullopt, std::nullopt); },
       Json::array({node_answer("a"), node_answer("b")})},
      {"tolvanet.get_nodes_info", {{"nodes", Json::array()}},
       [] { return get_all_nodes_information(std::nullopt, std::nullopt); }, Json::array()},
      {"tolvanet.get_app_config",
       {{"configs", {{{"config_key", "tg"}, {"config_value", "v"}, {"value_type", "string"}, {"category", "webview"},
                      {"description", "d"}, {"id", 7}}}}},
       [] { return get_app_config("webview"); },
       {{"configs", {{{"category", "webview"}, {"config_key", "tg"}, {"config_value", "v"}, {"description", "d"},
                      {"value_type", "string"}}}}}},
      {"tolvanet.check_version", check, [] { return check_version({"windows", "0.0.1", -5}); }, check_answer},
      {"tolvanet.register_device",
       {{"success", true}, {"message", "m"}, {"is_new", false}, {"device_id", "other"}, {"md5", "h"}, {"x", 1}},
       [] { return register_device({"windows", "dev", {}, {}, {}, {}, false}, std::nullopt); },
       {{"device_id", "other"}, {"is_new", false}, {"md5", "h"}, {"message", "m"}, {"success", true}}},
      {"tolvanet.track_event", {{"success", false}, {"event_id", "e1"}},
       [] { return track_event({"dev", "open", "{\"a\":1}", {}, {}, {}, {}}); },
       {{"event_id", "e1"}, {"success", false}}},
      {"validateCoupon", {{"valid", false}, {"message", "expired"}}, [] { return validate_coupon({"OFF", 10}); },
       {{"amount", nullptr}, {"coupon_id", nullptr}, {"discount_amount", nullptr}, {"final_amount", nullptr},
        {"message", "expired"}, {"valid", false}}},
      {"createPaymentOrder",
       {{"payment_order_id", "p"}, {"order_id", "o"}, {"status", "pending"}, {"original_amount", 19.9},
        {"discount_amount", 0}, {"paid_amount", 19.9}},
       [] { return create_payment_order({"o", 19.9, "{}", ""}); },
       {{"discount_amount", 0.0}, {"message", nullptr}, {"order_id", "o"}, {"original_amount", 19.9},
        {"paid_amount", 19.9}, {"payment_order_id", "p"}, {"payment_url", nullptr}, {"status", "pending"}}},
      {"getEnabledPaymentPlatforms",
       {{"platforms", {{{"platform", "stripe"}, {"display_name", "Stripe"}, {"pay_types", {"card", "alipay"}}, {"x", 1}}}}},
       [] { return get_enabled_payment_platforms(); },
       Json::array({{{"display_name", "Stripe"}, {"pay_types", {"card", "alipay"}}, {"platform", "stripe"}}})},
      {"createPaymentCheckout", Json::object(), [] { return create_payment_checkout({"p1", "wechat"}); },
       {{"message", nullptr}, {"pay_url", nullptr}, {"payment_order_id", ""}, {"payment_platform", ""},
        {"qrcode", nullptr}, {"session_id", nullptr}, {"session_url", nullptr}, {"trade_no", nullptr}}},
      {"getPaymentOrderStatus", Json::object(), [] { return get_payment_order_status("p1"); },
       {{"is_paid", false}, {"message", nullptr}, {"payment_order_id", ""}, {"status", ""}}},
      {"getUserPaymentOrders", "just text", [] { return get_user_payment_orders({}); }, "just text"},
      {"tolvanet.submit_feedback", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}},
       [] { return submit_feedback({"linux", "hi"}); }, {{"a", {{"b", 3}, {"y", 2}}}, {"z", 1}}},
      {"getMyInvitations", 42, [] { return get_my_invitations({}); }, 42},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Replies are set per row, since get_nodes_info appears twice with different results.
    methods({{row.method, {{"result", row.result}}}});
    auto answer = row.run();
    // Stops before the dereference below when the command failed, and shows its error text.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, row.answer);
    // JSON equality takes 3 and 3.0 as equal, but dump writes them differently, so a balance or
    // amount left as an integer is caught here and not by the comparison above.
    EXPECT_EQ(answer->dump(), row.answer.dump());  // key order and number kinds too
  }
}

TEST_F(Commands, FailuresCarryTheCommandsPrefix) {
  // One way for the backend to fail, in the fake's reply format, with the error text expected
  // after the command's prefix.
  struct Behaviour {
    std::string title;
    Json behaviour;
    std::string inner;  // "" for the command's own parse text
  };
  // Two different errors map to UNAUTHORIZED: code 401 whatever its message, and the authorization
  // message even with code 1. Another RPC error keeps its message but loses its code. An HTTP
  // failure joins status, reason and body, giving "HTTP 502 Bad Gateway: bad gateway". The last
  // row is a well-formed reply whose result has the wrong type.
  const std::vector<Behaviour> behaviours = {
      {"rpc error", {{"error", {{"code", -32000}, {"message", "agent_group_not_found"}}}},
       "RPC error: agent_group_not_found"},
      {"unauthorized message", {{"error", {{"code", 1}, {"message", "Authorization header required"}}}}, "UNAUTHORIZED"},
      {"401", {{"error", {{"code", 401}, {"message", "no"}}}}, "UNAUTHORIZED"},
      {"http status", {{"status", 502}, {"raw", "bad gateway"}}, "HTTP 502 Bad Gateway: bad gateway"},
      {"no result", {{"null_result", true}}, "No result in response"},
      {"unreadable result", {{"result", "a text"}}, ""},
  };
  // Crosses 21 commands with six behaviours, 126 calls in all, so a command that skips the common
  // error path shows up by name in the trace.
  for (const auto& command : frame_commands()) {
    for (const auto& s : behaviours) {
      SCOPED_TRACE(command.name + ": " + s.title);
      methods({{command.method, s.behaviour}});
      auto answer = command.run();
      // With a bare text as result these commands have no parse text of their own to compare: the
      // pass-on ones succeed, get_packages answers an empty list, and the other list commands
      // report a missing member, which the next test covers.
      if (s.inner.empty() && command.parse_text.empty()) continue;  // passed on, or a list search
      ASSERT_FALSE(answer) << answer->dump();
      const std::string inner = s.inner.empty() ? command.parse_text : s.inner;
      // The parser adds its own detail after the parse text, so just the start is compared; the
      // fixed texts are compared in full below.
      EXPECT_TRUE(answer.error().starts_with(command.prefix + inner)) << answer.error();
      if (!s.inner.empty()) {
        EXPECT_EQ(answer.error(), command.prefix + inner);
      }
    }
  }
}

TEST_F(Commands, ListResultsWithoutTheirMemberAreRefused) {
  // Pairs a malformed list result with the start of the error it must give.
  struct Row {
    std::string method;
    Json result;
    Body run;
    std::string error;  // a prefix of the text
  };
  // An absent member and an unreadable one give different texts. With an array or a text as result
  // there is no "nodes" or "platforms" to find, so the error says Missing. With the member present
  // but null, the error says Failed to parse. In the third row the first node is complete and the
  // second has just a domain: one bad entry refuses the whole list, and no partial list is
  // returned.
  const std::vector<Row> rows = {
      {"tolvanet.get_nodes_info", Json::array(), [] { return get_all_nodes_information(std::nullopt, std::nullopt); },
       "获取所有节点信息失败: Missing 'nodes' field in response"},
      {"tolvanet.get_nodes_info", {{"nodes", nullptr}}, [] { return get_all_nodes_information(std::nullopt, std::nullopt); },
       "获取所有节点信息失败: Failed to parse nodes info response: "},
      {"tolvanet.get_nodes_info", {{"nodes", {node_json("a"), {{"domain", "b"}}}}},
       [] { return get_all_nodes_information(std::nullopt, std::nullopt); },
       "获取所有节点信息失败: Failed to parse nodes info response: "},
      {"getEnabledPaymentPlatforms", "x", [] { return get_enabled_payment_platforms(); },
       "获取支付平台失败: Missing 'platforms' field in response"},
      {"getEnabledPaymentPlatforms", {{"platforms", nullptr}}, [] { return get_enabled_payment_platforms(); },
       "获取支付平台失败: Failed to parse payment platforms response: "},
      {"tolvanet.get_app_config", {{"configs", nullptr}}, [] { return get_app_config(std::nullopt); },
       "获取应用配置失败: Failed to parse app config response: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result.dump());
    // The malformed value is sent as a regular RPC result, so the refusal comes from the command's
    // own reading and not from the transport.
    methods({{row.method, {{"result", row.result}}}});
    auto answer = row.run();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(row.error)) << answer.error();
  }
}

// Runs every frame command with a token stored and looks at the headers the backend received.
TEST_F(Commands, TokenTravelsOnlyWithTheMethodsThatSendIt) {
  global_client().auth_token->set("tok");
  // Methods that must go out without the header even though a token is stored. A method that is
  // not listed is expected to send it, so a new command has to be placed on one side or the other.
  const std::set<std::string> without = {"tolvanet.login", "tolvanet.register", "tolvanet.guest_register",
                                         "tolvanet.verification_code", "tolvanet.verification_email",
                                         "tolvanet.check_version", "tolvanet.get_app_config"};
  methods(Json::object());
  for (const auto& command : frame_commands()) {
    // Set again before every row because session commands can replace the stored token, and the
    // check below expects "tok" throughout. The outcome of the call is ignored; the request alone
    // matters.
    global_client().auth_token->set("tok");
    (void)command.run();
  }
  auto seen = calls();
  // Catches a command that sent nothing, or sent twice, either of which would otherwise slip past
  // the loop over the requests seen.
  ASSERT_EQ(seen.size(), frame_commands().size());
  for (const auto& r : seen) {
    const std::string method = r["rpc_method"];
    SCOPED_TRACE(method);
    if (without.count(method)) {
      EXPECT_FALSE(r.contains("authorization"));
    } else {
      // An ASSERT, since the next line indexes into the header's values and needs it to be there.
      ASSERT_TRUE(r.contains("authorization"));
      // The fake records a header as a list of values, so the token is compared with the first
      // one.
      EXPECT_EQ(r["authorization"][0], "Bearer tok");
    }
  }
}

TEST_F(Commands, SessionCommandsKeepTheTokenTheirResultCarries) {
  struct Row {
    std::string method;
    Body run;
  };
  // The four commands whose result can carry a session token. The same replies are given to each,
  // so they must agree on when the token is stored.
  const std::vector<Row> rows = {
      {"tolvanet.login", [] { return login({"a@b.c", "pw", "cid", "code"}); }},
      {"tolvanet.register", [] { return register_account({"a@b.c", "pw", "1", {}, {}}); }},
      {"tolvanet.guest_register", [] { return guest_register({"dev", {}}); }},
      {"tolvanet.bind_email", [] { return bind_email({"a@b.c", "pw", "1"}); }},
  };
  auto& client = global_client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // A starting value that differs from "new", so the first comparison can pass just when the
    // command stored the token itself. From there the token goes from "before" to "new" and must
    // stay "new" through the three replies that follow.
    client.auth_token->set("before");
    // Readable, success false, with a token: stored.
    methods({{row.method, {{"result", {{"success", false}, {"message", "m"}, {"token", "new"}, {"expires_in", 1}}}}}});
    // The success flag inside the result does not decide on storing: this reply says false, the
    // command still answers, and its token is kept.
    ASSERT_TRUE(row.run());
    EXPECT_EQ(client.auth_token->get(), "new");
    // Readable without a token, or token null: the earlier one stays.
    methods({{row.method, {{"result", {{"success", true}, {"message", "m"}, {"token", nullptr}, {"expires_in", 1}}}}}});
    ASSERT_TRUE(row.run());
    EXPECT_EQ(client.auth_token->get(), "new");
    // Unreadable (a user without its id), or a failed call: nothing stored.
    methods({{row.method, {{"result", {{"success", true}, {"message", "m"}, {"token", "bad"},
                                       {"user", {{"email", "x"}, {"balance", 1}, {"is_active", true}}},
                                       {"expires_in", 1}}}}}});
    // The token "bad" arrives in a reply that fails to parse, so the whole result has to be read
    // before anything is stored.
    ASSERT_FALSE(row.run());
    methods({{row.method, {{"error", {{"code", 401}, {"message", "no"}}}}}});
    ASSERT_FALSE(row.run());
    // Checked once after both failures. A 401 does not clear the stored token either.
    EXPECT_EQ(client.auth_token->get(), "new");
  }
  // A given jwtToken is stored before the call and stays after a failure; absent leaves it.
  methods(Json::object());
  // An empty string counts as a given token and replaces "new", unlike nullopt in the last call of
  // this test.
  ASSERT_FALSE(get_node_information(std::nullopt, ""));
  EXPECT_EQ(client.auth_token->get(), "");
  ASSERT_FALSE(register_device({"w", "d", {}, {}, {}, {}, {}}, "jwt"));
  EXPECT_EQ(client.auth_token->get(), "jwt");
  ASSERT_FALSE(get_all_nodes_information(std::nullopt, std::nullopt));
  EXPECT_EQ(client.auth_token->get(), "jwt");
}

TEST_F(Commands, PassedOnListsSendPageDefaultsAndAStatusOnlyWhenNotEmpty) {
  // The fake answers with the params it decrypted when its table gives no result.
  methods({{"getUserPaymentOrders", Json::object()}, {"tolvanet.get_my_feedbacks", Json::object()},
           {"getMyInvitations", Json::object()}, {"tolvanet.submit_feedback", Json::object()}});
  // The params are compared as a whole, so a key that should have been left out fails the row.
  struct Row {
    std::string title;
    Body run;
    Json params;
  };
  using records::GetMyFeedbacksParams;
  using records::GetUserPaymentOrdersParams;
  // Assigns the fields by name, so the rows depend on neither the order of the struct's members
  // nor its other members.
  auto orders = [](std::optional<int> page, std::optional<int> size, std::optional<std::string> status) {
    GetUserPaymentOrdersParams p;
    p.page = page, p.page_size = size, p.status = std::move(status);
    return p;
  };
  auto feedbacks = [](std::optional<int> page, std::optional<int> size, std::optional<std::string> status) {
    GetMyFeedbacksParams p;
    p.page = page, p.page_size = size, p.status = std::move(status);
    return p;
  };
  // A missing page becomes 1 and a missing size 20, each on its own: size 50 without a page gives
  // 1 and 50. Given values go through without clamping, so 0 and -1 are sent as they are. An empty
  // status is left out, while a single blank is not trimmed and is sent. For feedback, an empty
  // content is sent, since that rule is for the status.
  const std::vector<Row> rows = {
      {"orders, nothing given", [&] { return get_user_payment_orders(orders({}, {}, {})); },
       {{"page", 1}, {"page_size", 20}}},
      {"orders, empty status", [&] { return get_user_payment_orders(orders(0, -1, "")); },
       {{"page", 0}, {"page_size", -1}}},
      {"orders, blank status", [&] { return get_user_payment_orders(orders({}, 50, " ")); },
       {{"page", 1}, {"page_size", 50}, {"status", " "}}},
      {"feedbacks, nothing given", [&] { return get_my_feedbacks(feedbacks({}, {}, {})); },
       {{"page", 1}, {"page_size", 20}}},
      {"feedbacks, status", [&] { return get_my_feedbacks(feedbacks(1, 50, "pending")); },
       {{"page", 1}, {"page_size", 50}, {"status", "pending"}}},
      {"invitations, page 3", [] { return get_my_invitations({3, std::nullopt}); }, {{"page", 3}, {"page_size", 20}}},
      {"feedback", [] { return submit_feedback({"linux", ""}); }, {{"content", ""}, {"platform", "linux"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto answer = row.run();
    ASSERT_TRUE(answer) << answer.error();
    // The echoed reply passes through the command unchanged, so its "params" member shows what was
    // sent after decryption.
    EXPECT_EQ((*answer)["params"], row.params);
  }
}

TEST_F(Commands, UserInfoFallsBackToTheBasicInfoCall) {
  // Used traffic exceeds the total and both expiry fields are set, which shows that the remainder
  // may go negative and which expiry wins.
  const Json full = {{"id", "u"}, {"email", "e"}, {"is_active", true}, {"token", "T"}, {"total_traffic", 10},
                     {"used_traffic", 25}, {"package_expire_at", "P"}, {"expire_at", "E"}, {"sales_code", "s"}};
  // The empty token is what makes this profile incomplete and sends the command on to the basic
  // call.
  const Json tokenless = {{"id", "u"}, {"email", "e"}, {"is_active", true}, {"token", ""}, {"total_traffic", 10},
                          {"package_expire_at", "P"}, {"package_name", "pkg"}};
  const Json basic = {{"id", "b"}, {"email", "be"}, {"is_active", false}, {"speed_limit", 7}, {"token", "BT"}};
  // Has neither a token nor a total, so the merge and the second request can be told apart from
  // the case with "BT".
  const Json basic_bare = {{"id", "b"}, {"email", "be"}, {"is_active", false}, {"used_traffic", 4}};
  const Json refused = {{"error", {{"code", 401}, {"message", "no"}}}};
  struct Row {
    std::string title;
    std::optional<std::string> stored;
    // Replies for the two methods, the profile call and the basic one. Both are always configured,
    // so an unexpected call shows in the order of calls and not as a missing reply.
    Json profile_behaviour;
    Json basic_behaviour;
    std::vector<std::string> calls;
    Json expected;  // some keys of the answer, or a string: the whole error text
  };
  const std::string P = "tolvanet.webview.get_user_info", B = "tolvanet.get_user_basic_info";
  // In the first row 10 minus 25 leaves -15, and package_expire_at "P" beats expire_at "E". In the
  // merged row the id and package name come from the profile, but traffic and expiry follow the
  // basic reply: no total gives 0, used is 4, so -4 remains, and the profile's 10 and "P" are not
  // used. After a refused profile, a basic reply without a token is requested once more; after an
  // unreadable one, a basic reply with a token is enough.
  const std::vector<Row> rows = {
      {"profile with a token", "s1", {{"result", full}}, refused, {P},
       {{"token", "T"}, {"remaining_traffic", -15}, {"expire_at", "P"}, {"id", "u"}, {"sales_code", "s"},
        {"my_invite_code", ""}, {"package_type", 0}, {"last_login_ip", nullptr}}},
      {"profile without a token: merged", "s1", {{"result", tokenless}}, {{"result", basic_bare}}, {P, B},
       {{"token", ""}, {"expire_at", nullptr}, {"total_traffic", 0}, {"used_traffic", 4}, {"remaining_traffic", -4},
        {"id", "u"}, {"package_name", "pkg"}}},
      {"no stored token: basic only", std::nullopt, {{"result", full}}, {{"result", basic}}, {B},
       {{"id", "b"}, {"token", "BT"}, {"speed_limit", 7}, {"is_active", false}}},
      {"profile refused, basic tokenless: asked twice", "s1", refused, {{"result", basic_bare}}, {P, B, B},
       {{"id", "b"}, {"token", ""}}},
      {"unreadable profile", "s1", {{"result", {{"id", "u"}, {"email", "e"}, {"is_active", true}, {"balance", nullptr}}}},
       {{"result", basic}}, {P, B}, {{"id", "b"}}},
      {"both refused", "s1", refused, refused, {P, B}, "获取用户信息失败: UNAUTHORIZED"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    // A backend per row starts with an empty request log, so the calls can be compared exactly.
    // The global client must be pointed at it before the command runs.
    FakeBackend fresh;
    global_client().base_url->set(fresh.http_url());
    // Set for every row, nullopt included, because whether a token is stored decides if the
    // profile is requested at all.
    global_client().auth_token->set(row.stored);
    fresh.configure({{"methods", {{P, row.profile_behaviour}, {B, row.basic_behaviour}}}});
    auto answer = fetch_user_info(std::nullopt);
    std::vector<std::string> seen;
    for (auto& r : fresh.requests()) seen.push_back(r["rpc_method"]);
    EXPECT_EQ(seen, row.calls);
    if (row.expected.is_string()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), row.expected.get<std::string>());
      // A failed answer holds no JSON, so the key checks below do not apply to it.
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    // The answer has the same 18 keys whichever path produced it: profile, merge or basic reply.
    EXPECT_EQ(answer->size(), 18u);
    // The backend's package_expire_at is folded into expire_at and must not appear beside it.
    EXPECT_FALSE(answer->contains("package_expire_at"));
    for (auto& [key, value] : row.expected.items()) EXPECT_EQ((*answer)[key], value) << key;
  }
}

TEST_F(Commands, PackagesAreFoundInEachListShape) {
  // The smallest package that can be read. The integer price shows the change to a floating-point
  // number.
  const Json item = {{"id", "a"}, {"package_name", "A"}, {"price", 1990}};
  // Renames package_name to name and fills what the item lacks: packageType gets 1, the numbers 0
  // and the comment "".
  const Json item_answer = {{"comment", ""}, {"id", "a"}, {"maxPurchase", 0}, {"name", "A"},
                            {"packageType", 1}, {"price", 1990.0}, {"traffic", 0}, {"validDays", 0}};
  struct Row {
    Json result;
    std::size_t count;
  };
  // The result may itself be the array, or hold it under a known key. The first known key with a
  // non-null value decides: an empty "data" gives 0 packages although "list" has one, and an
  // object under "data" is not searched further. A null "data" is passed over, so "items" is
  // found. An unknown key, a text or a number gives an empty list, not an error.
  const std::vector<Row> rows = {
      {Json::array({item}), 1},
      {{{"packages", {item, item}}}, 2},
      {{{"data", Json::array()}, {"list", {item}}}, 0},
      {{{"data", {{"list", {item}}}}}, 0},
      {{{"data", nullptr}, {"items", {item}}}, 1},
      {{{"other", {item}}}, 0},
      {"text", 0},
      {7, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result.dump());
    methods({{"tolvanet.webview.get_packages", {{"result", row.result}}}});
    auto answer = get_packages();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->size(), row.count);
    // Rows that expect no package have no first element to compare.
    if (row.count) {
      EXPECT_EQ((*answer)[0].dump(), item_answer.dump());
    }
  }
  // "list" is chosen before "items", and its entry has no package_name. The command must fail with
  // that entry's error and not fall back to the good item in "items".
  methods({{"tolvanet.webview.get_packages", {{"result", {{"list", {{{"id", "a"}}}}, {"items", {item}}}}}}});
  auto bad = get_packages();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("获取套餐列表失败: Failed to parse packages response: ")) << bad.error();
  EXPECT_NE(bad.error().find("package_name"), std::string::npos) << bad.error();
}

TEST_F(Commands, BindSalesChannelNeedsAStoredToken) {
  methods({{"tolvanet.webview.bind_sales_channel", Json::object()}});
  // The fixture left the token at nullopt, so the command refuses by itself; the empty request log
  // below shows that nothing was sent.
  auto refused = bind_sales_channel({"S1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "绑定渠道失败: 未登录");
  EXPECT_TRUE(calls().empty());
  // An empty token still counts as stored. The command goes out and sends it as the "token" param,
  // as the echo shows.
  global_client().auth_token->set("");
  auto sent = bind_sales_channel({"S1"});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["params"], (Json{{"sales_invite_code", "S1"}, {"token", ""}}));
  methods({{"tolvanet.webview.bind_sales_channel", {{"result", {{"success", false}, {"message", "used"}}}}}});
  // A refusal by the backend is an ordinary answer here: success false with its message, and no
  // command error.
  EXPECT_EQ(*bind_sales_channel({"S1"}), (Json{{"message", "used"}, {"success", false}}));
}

// track_event turns its failures into an answer with success false and an error text, so the
// caller gets a value even when parsing or the network fails.
TEST_F(Commands, TrackEventAnswersItsFailures) {
  methods({{"tolvanet.track_event", {{"result", {{"success", true}}}}}});
  // The reply has success true but no event_id, so it cannot be read, and the answer's success
  // becomes false.
  auto unreadable = track_event({"dev", "open", {}, {}, {}, {}, {}});
  ASSERT_TRUE(unreadable);
  EXPECT_EQ((*unreadable)["success"], false);
  EXPECT_TRUE((*unreadable)["error"].get<std::string>().starts_with("Failed to parse track event response: "));
  // Moves the client to a local port where the connection is expected to fail, to reach the
  // network branch.
  global_client().base_url->set("http://127.0.0.1:1");
  auto unreachable = track_event({"dev", "open", {}, {}, {}, {}, {}});
  ASSERT_TRUE(unreachable);
  EXPECT_TRUE((*unreachable)["error"].get<std::string>().starts_with("Network error: "));
}

TEST_F(Commands, EventReportsNeverHoldUpTheUsersCalls) {
  // A lossy network as the events meet it: the backend holds their replies back.
  methods({{"tolvanet.track_event", {{"delay_ms", 20000}}},
           {"tolvanet.guest_register",
            {{"result", {{"success", true}, {"message", "ok"}, {"token", "guest"}, {"expires_in", 1}}}}}});
  // Started before the thread, so both durations below also include the wait for the first request
  // to arrive.
  const auto began = std::chrono::steady_clock::now();
  // Filled by the reporting thread and read after join, so no lock is needed; an empty optional
  // would mean that the call did not return.
  std::optional<Result<Json>> event, device;
  // Runs two reports in a row on one thread. The second starts when the first gives up, which is
  // after the guest log-in has been answered.
  std::thread reports([&] {
    event = track_event({"dev", "open", {}, {}, {}, {}, {}});
    device = register_device({"windows", "dev", {}, {}, {}, {}, {}}, std::nullopt);
  });
  while (calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The user's guest log-in goes ahead of the report that is still waiting for its answer.
  auto guest = guest_register({"dev", std::nullopt});
  // Taken before the join. Measured after it, the duration would include the wait of the held-back
  // report and prove nothing about the user's call.
  const auto guest_took = std::chrono::steady_clock::now() - began;
  reports.join();
  const auto reports_took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ((*guest)["token"], "guest");
  // The event reply is held for 20 seconds, so a guest log-in done within 3 cannot have waited for
  // it.
  EXPECT_LT(guest_took, std::chrono::seconds(3));
  // The report gives up within its own short limit and says so as its command does; the next
  // one waited for it, not for the user.
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((**event)["success"], false);
  EXPECT_TRUE((**event)["error"].get<std::string>().starts_with("Network error: ")) << **event;
  // Asks just that the call returned. Its result is not checked, since the table has no reply for
  // register_device.
  ASSERT_TRUE(device);
  // Two seconds of slack over the event limit cover the guest call and the second report.
  EXPECT_LT(reports_took, backend::kEventTimeout + std::chrono::seconds(2));
  // The order of arrival shows the priority: the guest request reaches the backend between the two
  // reports.
  EXPECT_EQ(called_methods(), (std::vector<std::string>{"tolvanet.track_event",
                                                        "tolvanet.guest_register",
                                                        "tolvanet.register_device"}));
}

TEST_F(Commands, SalesEventUsesItsOwnTransport) {
  // The sales event goes through this global client, which has its own server address, so setting
  // the base URL in the fixture does not affect it.
  auto api = *backend::encrypted_http_client_global();
  // The extra slashes must be dropped when the path is added; the path check further down would
  // see them otherwise.
  backend::store_server(*api, backend.http_url() + "//", "");
  // Stored so that the checks on the header and on the "token" param have a session token that
  // could leak.
  global_client().auth_token->set("session");
  struct Row {
    std::string title;
    Json behaviour;
    Json answer;  // or a string: the error text
  };
  // The outer success says that the report was delivered; the backend's own false stays inside
  // "response". A null result is still delivered. When a reply holds both an error and a result,
  // the error wins and is shown as compact JSON. The HTTP text leaves out the body "x". The short
  // body decodes but has too few bytes, while the line break already fails the Base64 decoding.
  const std::vector<Row> rows = {
      {"result", {{"result", {{"success", false}, {"b", 1}}}}, {{"response", {{"b", 1}, {"success", false}}}, {"success", true}}},
      {"no result", {{"null_result", true}}, {{"response", nullptr}, {"success", true}}},
      {"error null", {{"both", true}, {"error", {{"code", 5}, {"message", "m"}}}, {"result", 1}},
       "RPC 错误: {\"code\":5,\"message\":\"m\"}"},
      {"status", {{"status", 500}, {"raw", "x"}}, "HTTP 错误: 500 Internal Server Error"},
      {"short body", {{"raw", "AAAAAAAAAAAAAAA="}}, "响应数据太短"},
      {"line break", {{"raw", "AAAAAAAAAAAAAAAA\n"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    backend.configure({{"methods", {{"tolvanet.sales_event", row.behaviour}}}});
    auto answer = report_sales_event("INV", "install");
    if (row.answer.is_string()) {
      ASSERT_FALSE(answer);
      const std::string want = row.answer;
      // An empty text marks the decoding row, where the decoder's own detail follows the prefix
      // and is not compared.
      if (want.empty()) {
        EXPECT_TRUE(answer.error().starts_with("Base64 解码响应失败: ")) << answer.error();
      } else {
        EXPECT_EQ(answer.error(), want);
      }
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), row.answer.dump());
  }
  // Covers the failed calls too, since those requests also reached the backend.
  for (const auto& r : calls()) {
    EXPECT_EQ(r["path"], "/api/encryption/rpc");
    EXPECT_FALSE(r.contains("authorization"));
  }
  // The echo shows the params: a fresh UUID as "token", never the session token.
  backend.configure(Json::object());
  backend.configure({{"methods", {{"tolvanet.sales_event", Json::object()}}}});
  auto echo = report_sales_event("", "install");
  ASSERT_TRUE(echo) << echo.error();
  const Json params = (*echo)["response"]["params"];
  EXPECT_EQ(params["invite_code"], "");
  EXPECT_EQ(params["event_type"], "install");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(params["token"].get<std::string>().size(), 36u);
  EXPECT_NE(params["token"], "session");
  // Done last, because after this the sales client no longer reaches the fake backend.
  backend::store_server(*api, "http://127.0.0.1:1", "");
  auto unreachable = report_sales_event("INV", "install");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("网络请求失败: ")) << unreachable.error();
}

TEST(BackendParams, GivenValuesOnlyAndNeverNull) {
  struct Row {
    std::string title;
    Json params;
    Json expected;
  };
  // Gives the two required texts and leaves every optional field unset, so the expected object has
  // two keys.
  records::RegisterDeviceParamsInput device{"windows", "dev", {}, {}, {}, {}, {}};
  // Sets every field, with an empty device name and a false flag, which are given values and must
  // be sent.
  records::RegisterDeviceParamsInput device_full{"windows", "dev", "10", "m", "", "0.0.1", false};
  // Whether a value was given decides, not whether it looks empty: nullopt leaves the key out,
  // while "", false and -5 are sent. Amounts become floating-point, so 10 is sent as 10.0 and 0 as
  // 0.0. The event's data stays a JSON text inside a string and is not unpacked into an object.
  const std::vector<Row> rows = {
      {"login", login_params({"a", "p", "i", "c"}),
       {{"captcha_code", "c"}, {"captcha_id", "i"}, {"email", "a"}, {"password", "p"}}},
      {"register, codes none", register_params({"a", "p", "v", {}, {}}),
       {{"email", "a"}, {"password", "p"}, {"verify_code", "v"}}},
      {"register, empty codes sent", register_params({"a", "p", "v", "", "S"}),
       {{"email", "a"}, {"invite_code", ""}, {"password", "p"}, {"sales_invite_code", "S"}, {"verify_code", "v"}}},
      {"guest", guest_register_params({"d", {}}), {{"device_id", "d"}}},
      {"guest with channel", guest_register_params({"d", ""}), {{"device_id", "d"}, {"sales_invite_code", ""}}},
      {"email code", email_verify_params({"a", "i", "c"}), {{"captcha_code", "c"}, {"captcha_id", "i"}, {"email", "a"}}},
      {"bind email", bind_email_params({"a", "p", "v"}), {{"email", "a"}, {"password", "p"}, {"verify_code", "v"}}},
      {"device, bare", register_device_params(device), {{"device_id", "dev"}, {"os", "windows"}}},
      {"device, full", register_device_params(device_full),
       {{"app_version", "0.0.1"}, {"device_id", "dev"}, {"device_model", "m"}, {"device_name", ""},
        {"is_emulator", false}, {"os", "windows"}, {"os_version", "10"}}},
      {"event", track_event_params({"d", "e", "{\"k\":1}", "linux", {}, {}, {}}),
       {{"data", "{\"k\":1}"}, {"device_id", "d"}, {"event", "e"}, {"os", "linux"}}},
      {"area none", optional_text_params("area", std::nullopt), Json::object()},
      {"area empty", optional_text_params("area", ""), {{"area", ""}}},
      {"version", check_version_params({"w", "0.0.1", std::nullopt}), {{"current_version", "0.0.1"}, {"platform", "w"}}},
      {"version, user", check_version_params({"w", "0.0.1", -5}),
       {{"current_version", "0.0.1"}, {"platform", "w"}, {"user_id", -5}}},
      {"coupon", validate_coupon_params({"", 10}), {{"coupon_code", ""}, {"order_amount", 10.0}}},
      {"order", create_payment_order_params({"o", 19.9, "{}", {}}),
       {{"order_id", "o"}, {"order_snapshot", "{}"}, {"original_amount", 19.9}}},
      {"order, coupon", create_payment_order_params({"o", 0, "{}", ""}),
       {{"coupon_code", ""}, {"order_id", "o"}, {"order_snapshot", "{}"}, {"original_amount", 0.0}}},
      {"checkout", create_payment_checkout_params({"p", {}}), {{"payment_order_id", "p"}}},
      {"checkout, type", create_payment_checkout_params({"p", ""}), {{"payment_order_id", "p"}, {"payment_type", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    // Compares the written form, because 10 and 10.0 are equal as JSON values but differ as text.
    EXPECT_EQ(row.params.dump(), row.expected.dump());
  }
  EXPECT_TRUE(validate_coupon_params({"c", 10})["order_amount"].is_number_float());
}

TEST_F(Commands, BackendCallsRunOneAtATime) {
  // The first call's reply takes 400 ms and the second's none, so without queueing the second
  // would finish first.
  methods({{"validateCoupon", {{"delay_ms", 400}, {"result", {{"valid", true}}}}},
           {"tolvanet.verification_code",
            {{"result", {{"captcha_id", "c"}, {"captcha_image", "i"}, {"expires_in", 1}}}}}});
  using Clock = std::chrono::steady_clock;
  Clock::time_point first_done, second_done;
  // ASSERT_TRUE returns from the lambda alone, so the time is noted just when the call succeeded.
  std::thread first([&] {
    ASSERT_TRUE(validate_coupon({"X", 1}));
    first_done = Clock::now();
  });
  // Gives the first call time to take its turn. The second then starts with roughly 300 ms of the
  // first still to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second([&] {
    ASSERT_TRUE(get_verification_code());
    second_done = Clock::now();
  });
  first.join();
  second.join();
  // Both times are read after the joins, so the threads no longer write them.
  EXPECT_GE(second_done, first_done);
  EXPECT_EQ(called_methods(), (std::vector<std::string>{"validateCoupon", "tolvanet.verification_code"}));
}

TEST(AppInfo, FixedAnswer) {
  auto info = get_app_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 4u);
  EXPECT_EQ((*info)["app_version"], "0.0.1");
  EXPECT_EQ((*info)["app_name"], "Ximora加速器");
  // A second call must give the same answer, so nothing in it may vary from call to call.
  EXPECT_EQ(*info, *get_app_info());
}

TEST(OpenUrl, HandsOnlyWebMailAndPhoneAddressesToTheOpener) {
  std::vector<std::string> opened;
  // Stands in for the system's opener and notes what it is given, so the test opens nothing.
  LinkOpener record = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  // The second address has blanks around it and a scheme in capitals. The opener gets it trimmed,
  // with its case kept, while the answer repeats the text as the caller gave it.
  for (std::string url : {"https://t.me/x", " HTTP://a.b ", "mailto:a@b.c", "tel:123"}) {
    auto answer = open_url_with(url, record);
    ASSERT_TRUE(answer) << url << ": " << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"url", url}}));
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://t.me/x", "HTTP://a.b", "mailto:a@b.c", "tel:123"}));
  // Refused before the opener is called: local files and paths, an option-like text, a scheme with
  // nothing after it, a script address and an empty text.
  for (std::string url : {"file:///etc/passwd", "/usr/bin/xterm", "--help", "https://", "javascript:alert(1)", ""}) {
    auto answer = open_url_with(url, record);
    ASSERT_FALSE(answer) << url;
    EXPECT_TRUE(answer.error().starts_with("Failed to open URL: ")) << answer.error();
  }
  // Still the four from the first loop, so no refused address reached the opener.
  EXPECT_EQ(opened.size(), 4u);
  // An accepted address can still fail in the opener; its text is passed on behind the same prefix
  // as a refusal.
  auto failing = open_url_with("https://a.b", [](const std::string&) -> Result<void> {
    return records::fail("no handler");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "Failed to open URL: no handler");
}

}  // namespace
}  // namespace quorvane::commands
