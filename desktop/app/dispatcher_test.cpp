/*
 * Drives the dispatcher with no GTK loop and no threads, so the moment of each answer can be
 * checked step by step. The fixture's two starters only queue what they are given; Fixture::call
 * sends one call, drains the task queue and hands back the answers with whether the call was
 * taken. The tests pin down name matching, the exact error texts, which lane a row runs on and
 * what a duplicate name does.
 */
#include "desktop/app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "desktop/commands/app_info.hpp"

namespace quorvane::app {
namespace {

// A dispatcher whose tasks wait in a queue until the test runs them, with fake bodies that
// record what they were called with.
struct Fixture {
  std::deque<std::function<void()>> tasks;
  // Nothing in the fixture drains this queue, so a test has to run a report by hand to get its
  // answer.
  std::deque<std::function<void()>> reports;
  std::vector<std::string> calls;  // what the bodies saw
  // The starters and the recording bodies capture this, so a Fixture must stay where it was built:
  // a copy would still write to the first one's queues.
  Dispatcher dispatcher{[this](std::function<void()> task) { tasks.push_back(std::move(task)); },
                        [](std::string_view relative) -> records::Result<std::string> {
                          return "/app/" + std::string(relative);
                        },
                        [this](std::function<void()> task) { reports.push_back(std::move(task)); }};

  Fixture() {
    // The one real body here, and the one inline row: it leaves no entry in calls, so its cases
    // expect an empty list.
    add(command("greet", Runs::inline_on_ui, commands::greet, TextArg{"name"}));
    add(command(
        "set_jwt_token", Runs::task,
        [this](std::optional<std::string> token) -> CommandResult {
          // The placeholder keeps an absent token apart from an empty one in the recorded text.
          calls.push_back("set_jwt_token " + token.value_or("<absent>"));
          return Json{{"message", "JWT token set"}};
        },
        OptionalTextArg{"token"}));
    add(command(
        "get_node_information", Runs::task,
        [this](std::optional<std::string> area, std::optional<std::string> jwt) -> CommandResult {
          // Both values have the same type, so only the recorded order shows that each reader's
          // value reached its own parameter.
          calls.push_back("nodes " + area.value_or("<absent>") + " " + jwt.value_or("<absent>"));
          return Json::array();
        },
        OptionalTextArg{"area"}, OptionalTextArg{"jwtToken"}));
    add(command(
        "set_server", Runs::task,
        [this](records::SetServerParams p) -> CommandResult {
          calls.push_back("set_server " + p.address + " " + p.ip);
          // Fails after the arguments were read, to show that the "invalid args" prefix is put on
          // reader errors and not on a body's own.
          return records::fail("body failure, passed on as it is");
        },
        RecordArg<records::SetServerParams>{}));
    add(command(
        "report_sales_event", Runs::task,
        [this](std::string invite, std::string event) -> CommandResult {
          calls.push_back("report " + invite + " " + event);
          return Json(true);
        },
        TextArg{"inviteCode"}, TextArg{"eventType"}));
    add(command(
        "speed_fastest", Runs::task,
        [this](const AppHandle* app) -> CommandResult {
          // The handle is called like a function: "zarvex-client" comes back as
          // "/app/zarvex-client", which the handle case below expects.
          calls.push_back("speed_fastest " + (*app)("zarvex-client").value());
          return Json::object();
        },
        AppHandleArg{}));
  }

  // A separate void function because a fatal assertion returns from the function it stands in,
  // which does not compile in a constructor. A failure here leaves add, not the calling test.
  void add(CommandRow row) { ASSERT_TRUE(dispatcher.add(std::move(row)).has_value()); }

  // Dispatches one call and runs every queued task: the answers it got, and whether the
  // handler took the call.
  struct Outcome {
    bool taken;
    // A list and not a single value, so that a missing answer or a second one shows up in its
    // size.
    std::vector<CommandResult> answers;
  };
  Outcome call(std::string name, Json args, bool bytes = false) {
    Outcome out{};
    // Shared with the responder, which a queued task may hold on to beyond this function's own
    // variables.
    auto answers = std::make_shared<std::vector<CommandResult>>();
    out.taken = dispatcher.invoke_handler(
        {std::move(name), std::move(args), bytes, [answers](CommandResult r) {
           answers->push_back(std::move(r));
         }});
    // The task is moved out and popped before it runs, so one that queues another leaves the deque
    // consistent and the new one runs in this same loop.
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
    // Copied only after the loop: a task row has not answered yet when invoke_handler returns.
    out.answers = *answers;
    return out;
  }
};

const std::string kGreeting = "Hello, Ana! You've been greeted from C++!";

TEST(Dispatcher, MatchesWholeNamesExactly) {
  Fixture f;
  EXPECT_TRUE(f.call("greet", {{"name", "Ana"}}).taken);
  // Near misses in case, surrounding blanks, a trailing newline, a missing or extra letter, and
  // the empty name: lookup must neither trim nor fold nor match a prefix.
  for (const std::string name : {"Greet", "GREET", "greet ", " greet", "gree", "greetx", "",
                                 "greet\n", "set_jwt_tokens"}) {
    const auto out = f.call(name, {{"name", "Ana"}});
    EXPECT_FALSE(out.taken) << name;
    EXPECT_TRUE(out.answers.empty()) << name;  // the shell answers with command_not_found
  }
  // Shows that no recording body ran, above all set_jwt_token for "set_jwt_tokens"; the greet call
  // above would not appear here.
  EXPECT_TRUE(f.calls.empty());
  // The name goes in unchanged, so its trailing blank and the one before "not" give two in a row.
  EXPECT_EQ(command_not_found("Greet "), "Command Greet  not found");
}

TEST(Dispatcher, AnswersEveryCallOnceWithValueOrText) {
  Fixture f;
  const std::string missing = "invalid args `name` for command `greet`: command greet missing "
                              "required key name";
  // One row per case: the call to send, the single answer expected, and what the bodies must have
  // recorded. An empty calls list on a failing row means the body was not reached.
  const struct {
    std::string title, command;
    Json args;
    bool bytes;
    CommandResult answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"greet", "greet", {{"name", "Ana"}}, false, Json(kGreeting), {}},
      {"extra keys are ignored", "greet", {{"name", "Ana"}, {"x", 1}}, false, Json(kGreeting), {}},
      {"missing key", "greet", Json::object(), false, records::fail(missing), {}},
      {"null is not a text", "greet", {{"name", nullptr}}, false,
       records::fail("invalid args `name` for command `greet`: invalid type: null, expected a "
                     "string"),
       {}},
      {"wrong type", "greet", {{"name", 5}}, false,
       records::fail("invalid args `name` for command `greet`: invalid type: integer `5`, "
                     "expected a string"),
       {}},
      {"arguments that are no object hold no keys", "greet", Json::array({"Ana"}), false,
       records::fail(missing), {}},
      {"bytes payload", "greet", Json(), true,
       records::fail("invalid args `name` for command `greet`: command greet expected a value "
                     "for key name but the IPC call used a bytes payload"),
       {}},
      {"optional text given", "set_jwt_token", {{"token", "t"}}, false,
       Json{{"message", "JWT token set"}}, {"set_jwt_token t"}},
      {"optional text null", "set_jwt_token", {{"token", nullptr}}, false,
       Json{{"message", "JWT token set"}}, {"set_jwt_token <absent>"}},
      {"optional text missing", "set_jwt_token", Json::object(), false,
       Json{{"message", "JWT token set"}}, {"set_jwt_token <absent>"}},
      {"optional text of the wrong type", "set_jwt_token", {{"token", 7}}, false,
       records::fail("invalid args `token` for command `set_jwt_token`: invalid type: integer "
                     "`7`, expected a string"),
       {}},
      {"jwt_token is not jwtToken", "get_node_information", {{"area", "hk"}, {"jwt_token", "t"}},
       false, Json::array(), {"nodes hk <absent>"}},
      {"jwtToken", "get_node_information", {{"jwtToken", "t"}}, false, Json::array(),
       {"nodes <absent> t"}},
      {"record", "set_server", {{"params", {{"address", "https://a"}, {"ip", "127.0.0.1"}}}},
       false, records::fail("body failure, passed on as it is"),
       {"set_server https://a 127.0.0.1"}},
      {"record as an array of its fields", "set_server",
       {{"params", Json::array({"https://a", "127.0.0.1"})}}, false,
       records::fail("body failure, passed on as it is"), {"set_server https://a 127.0.0.1"}},
      {"record missing", "set_server", {{"address", "https://a"}}, false,
       records::fail("invalid args `params` for command `set_server`: command set_server "
                     "missing required key params"),
       {}},
      {"record field missing", "set_server", {{"params", {{"address", "https://a"}}}}, false,
       records::fail("invalid args `params` for command `set_server`: " +
                     records::from_value<records::SetServerParams>(
                         Json{{"address", "https://a"}})
                         .error()),
       {}},
      {"first failing argument wins", "report_sales_event", Json::object(), false,
       records::fail("invalid args `inviteCode` for command `report_sales_event`: command "
                     "report_sales_event missing required key inviteCode"),
       {}},
      {"later argument fails", "report_sales_event", {{"inviteCode", "c"}}, false,
       records::fail("invalid args `eventType` for command `report_sales_event`: command "
                     "report_sales_event missing required key eventType"),
       {}},
      {"app handle reads no key", "speed_fastest", Json::object(), false, Json::object(),
       {"speed_fastest /app/zarvex-client"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so calls holds the entries of this case alone.
    Fixture fresh;
    const auto out = fresh.call(c.command, c.args, c.bytes);
    // A call whose arguments fail still belongs to its command; only an unknown name is not taken.
    EXPECT_TRUE(out.taken) << c.title;
    // Fatal, since the next line reads the first element; it ends the whole test, so later cases
    // do not run.
    ASSERT_EQ(out.answers.size(), 1u) << c.title;
    EXPECT_EQ(out.answers[0], c.answer) << c.title;
    EXPECT_EQ(fresh.calls, c.calls) << c.title;
  }
}

TEST(Dispatcher, InlineCommandsAnswerBeforeReturningAndTasksRunLater) {
  Fixture f;
  int answers = 0;
  const auto count = [&](CommandResult) { ++answers; };
  // Goes to the dispatcher directly, because Fixture::call would drain the queue and hide when the
  // answer came.
  ASSERT_TRUE(f.dispatcher.invoke_handler({"greet", {{"name", "Ana"}}, false, count}));
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(f.tasks.empty());

  // A number where text is expected, so the reader fails and the body does not run.
  ASSERT_TRUE(f.dispatcher.invoke_handler({"set_jwt_token", {{"token", 7}}, false, count}));
  EXPECT_EQ(answers, 1);  // even the argument error waits for the task
  ASSERT_EQ(f.tasks.size(), 1u);
  f.tasks.front()();
  EXPECT_EQ(answers, 2);
}

TEST(Dispatcher, ReportsRunOnTheirOwnLane) {
  Fixture f;
  // A row without readers: its body is called with no arguments.
  f.add(command("track_event", Runs::report, [] { return CommandResult(Json("tracked")); }));
  CommandResult answer;
  ASSERT_TRUE(f.dispatcher.invoke_handler(
      {"track_event", Json::object(), false, [&](CommandResult r) { answer = std::move(r); }}));
  // A report must not land among the ordinary tasks, even though both are answered later.
  EXPECT_TRUE(f.tasks.empty());
  ASSERT_EQ(f.reports.size(), 1u);
  f.reports.front()();
  EXPECT_EQ(answer, CommandResult(Json("tracked")));
}

TEST(Dispatcher, RefusesDuplicateRegistrations) {
  Fixture f;
  // Differs from the first row in lane, readers and body, so the shared name alone causes the
  // refusal.
  const auto again = f.dispatcher.add(command("greet", Runs::task, []() -> CommandResult {
    return Json("second");
  }));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "command `greet` is already registered");
  const auto out = f.call("greet", {{"name", "Ana"}});
  EXPECT_EQ(out.answers.at(0), CommandResult(Json(kGreeting)));  // the first row stays
}

}  // namespace
}  // namespace quorvane::app
