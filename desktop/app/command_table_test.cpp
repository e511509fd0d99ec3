// The real command table: every name once, each where it should run, and arguments checked
// before any body runs.
#include "desktop/app/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::app {
namespace {

// What greet must answer for the name "Ana", compared as a whole string.
const std::string kGreeting = "Hello, Ana! You've been greeted from C++!";

// Compares the table with a hand-written list in both directions, so adding, removing or renaming
// a command means changing this list as well. A command that should run somewhere other than as a
// task also needs a branch in the expression for runs.
TEST(CommandTable, NamesAreUniqueKnownAndRunWhereTheyShould) {
  const std::set<std::string> known = {"greet",
                                       "read_channel_from_clipboard",
                                       "login",
                                       "register",
                                       "guest_register",
                                       "get_verification_code",
                                       "send_email_verification",
                                       "bind_email",
                                       "get_user_info",
                                       "get_node_information",
                                       "get_all_nodes_information",
                                       "get_app_config",
                                       "check_version",
                                       "get_app_info",
                                       "open_url",
                                       "register_device",
                                       "track_event",
                                       "report_sales_event",
                                       "bind_sales_channel",
                                       "get_packages",
                                       "validate_coupon",
                                       "create_payment_order",
                                       "get_enabled_payment_platforms",
                                       "create_payment_checkout",
                                       "get_payment_order_status",
                                       "get_user_payment_orders",
                                       "submit_feedback",
                                       "get_my_feedbacks",
                                       "get_my_invitations",
                                       "set_jwt_token",
                                       "fetch_domain_items_and_speedtest",
                                       "encrypted_http_post",
                                       "encrypted_http_get",
                                       "set_server",
                                       "get_current_server",
                                       "check_proxy_status",
                                       "vpn_connect",
                                       "vpn_disconnect",
                                       "vpn_status",
                                       "cleanup_on_exit",
                                       "speed_fastest",
                                       "speed_test",
                                       "speed_test_batch"};
  // The set merges repeated names, so a name listed twice above would leave 42 and fail here
  // instead of hiding a missing one.
  ASSERT_EQ(known.size(), 43u);
  // This starter throws its tasks away, so adding the rows and invoking the greeting can start no
  // background work.
  Dispatcher dispatcher([](std::function<void()>) {}, AppHandle{});
  std::set<std::string> in_table;
  // A null clipboard is enough, because the row that would dereference it is not run in this test.
  for (auto& row : command_table(nullptr)) {
    in_table.insert(row.name);
    EXPECT_TRUE(known.contains(row.name)) << row.name;
    // Only the greeting runs on the UI thread; the event reports run on a lane of their own.
    const Runs runs = row.name == "greet"                                             ? Runs::inline_on_ui
                      : row.name == "track_event" || row.name == "register_device" ? Runs::report
                                                                                   : Runs::task;
    // Catches a row moved to another lane, for example a blocking command made inline, which would
    // stall the UI thread.
    EXPECT_EQ(row.runs, runs) << row.name;
    // Copied before the row is moved into the dispatcher, since the failure message still needs
    // it.
    const auto name = row.name;
    // The set in_table would hide a duplicate name; this check finds it, because add fails on the
    // second row.
    EXPECT_TRUE(dispatcher.add(std::move(row)).has_value()) << name;
  }
  EXPECT_EQ(in_table, known);
  CommandResult answer;
  // The greeting runs inline, so answer is filled by the time the call returns. Were it a task,
  // the starter above would drop it and answer would keep its initial value.
  ASSERT_TRUE(dispatcher.invoke_handler(
      {"greet", {{"name", "Ana"}}, false, [&](CommandResult r) { answer = std::move(r); }}));
  EXPECT_EQ(answer, CommandResult(Json(kGreeting)));
}

// The starter here runs each task at once on the test's thread, so the answer is ready when
// invoke_handler returns and no waiting is needed.
TEST(CommandTable, ArgumentErrorsStopBeforeTheBody) {
  // The real rows: a bad argument must not reach the backend, the core or any lock.
  Dispatcher dispatcher([](std::function<void()> task) { task(); }, AppHandle{});
  for (auto& row : command_table(nullptr)) ASSERT_TRUE(dispatcher.add(std::move(row)).has_value());
  // The cases cover a wrong type for an optional and for a required text, a missing text, and
  // missing records. The login case sends its record under the type's name, which does not count
  // as "params". The speed_test case shows that its app handle argument needs no key from the
  // page, as the error names "params".
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"set_jwt_token",
       {{"token", 1}},
       "invalid args `token` for command `set_jwt_token`: invalid type: integer `1`, expected a "
       "string"},
      {"fetch_domain_items_and_speedtest", Json::object(),
       "invalid args `domain` for command `fetch_domain_items_and_speedtest`: command "
       "fetch_domain_items_and_speedtest missing required key domain"},
      {"set_server", Json::object(),
       "invalid args `params` for command `set_server`: command set_server missing required "
       "key params"},
      {"login",
       {{"LoginParams", {{"email", "a@b.c"}}}},
       "invalid args `params` for command `login`: command login missing required key params"},
      {"get_payment_order_status",
       {{"paymentOrderId", 12}},
       "invalid args `paymentOrderId` for command `get_payment_order_status`: invalid type: "
       "integer `12`, expected a string"},
      {"speed_test", Json::object(),
       "invalid args `params` for command `speed_test`: command speed_test missing required "
       "key params"},
  };
  for (const auto& c : cases) {
    CommandResult answer;
    // True means that the command was found, even with bad arguments; the error itself arrives
    // through the response callback.
    ASSERT_TRUE(dispatcher.invoke_handler(
        {c.command, c.args, false, [&](CommandResult r) { answer = std::move(r); }}));
    // The full text is compared, so rewording an argument error means changing these strings too.
    EXPECT_EQ(answer, CommandResult(records::fail(c.error))) << c.command;
  }
}

}  // namespace
}  // namespace quorvane::app
