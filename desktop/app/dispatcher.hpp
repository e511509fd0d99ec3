// The command dispatcher every page call goes through: the table's rows, the readers of their
// arguments, and where each row runs (inline on the GTK thread, or as a task on the worker
// pool that only posts its reply back).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "desktop/platform/resources.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::app {

using records::Json;
// One command's answer: the JSON value the page's call resolves with, or the text it rejects with.
using CommandResult = records::Result<Json>;

using platform::AppHandle;

// What a command's argument readers see of one page call.
struct CommandArgs {
  std::string_view command;
  const Json& args;    // the argument object; any other JSON value holds no keys
  bool bytes_payload;  // the call carried raw bytes in place of an argument object
  const AppHandle& app;
};

// "invalid args `key` for command `command`: " followed by the reason.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Argument readers, one per kind of argument a command takes.
struct TextArg {  // the key must hold a JSON string
  std::string_view key;
  records::Result<std::string> read(const CommandArgs& call) const;
};
struct OptionalTextArg {  // missing or null is absent; a string is the text
  std::string_view key;
  records::Result<std::optional<std::string>> read(const CommandArgs& call) const;
};
records::Result<const Json*> read_required_key(const CommandArgs& call, std::string_view key);
template <records::Record T>
struct RecordArg {  // the parameter record under "params", read by the record's own reader
  records::Result<T> read(const CommandArgs& call) const {
    auto value = read_required_key(call, "params");
    if (!value) return records::fail(std::move(value).error());
    auto record = records::from_value<T>(**value);
    if (!record) return records::fail(invalid_args("params", call.command, record.error()));
    return record;
  }
};
struct AppHandleArg {  // taken from the call, none when the handle is empty; reads no key
  records::Result<const AppHandle*> read(const CommandArgs& call) const {
    return call.app ? &call.app : nullptr;
  }
};

enum class Runs {
  inline_on_ui,  // inside the handler, answered before it returns
  task,          // on the worker pool; the handler returns at once
  report,        // an event report: on a lane of its own, one at a time in the order asked, so
                 // reports never take a worker a user's command is waiting for
};

struct CommandRow {
  std::string name;
  Runs runs;
  // Reads the arguments in order (the first failing one is the answer), then runs the body.
  std::function<CommandResult(const CommandArgs&)> run;
};

namespace detail {
template <typename Body, typename Values>
CommandResult read_then_call(const CommandArgs&, const Body& body, Values values) {
  return std::apply(body, std::move(values));
}
template <typename Body, typename Values, typename Reader, typename... Readers>
CommandResult read_then_call(const CommandArgs& call, const Body& body, Values values,
                             const Reader& reader, const Readers&... readers) {
  auto value = reader.read(call);
  if (!value) return records::fail(std::move(value).error());
  auto more = std::tuple_cat(std::move(values), std::make_tuple(std::move(*value)));
  return read_then_call(call, body, std::move(more), readers...);
}
}  // namespace detail

// One table row: the body is called with the readers' values, in the readers' order.
template <typename Body, typename... Readers>
CommandRow command(std::string name, Runs runs, Body body, Readers... readers) {
  return {std::move(name), runs, [body = std::move(body), readers...](const CommandArgs& call) {
            return detail::read_then_call(call, body, std::tuple<>{}, readers...);
          }};
}

// Answers a page call exactly once.
using Responder = std::function<void(CommandResult)>;

struct PageCall {
  std::string command;
  Json args = Json::object();
  bool bytes_payload = false;
  Responder respond;
};

// Matches page calls against the command table and runs them, inline or as a task.
class Dispatcher {
 public:
  using TaskStarter = std::function<void(std::function<void()>)>;
  // `start_report` runs the report rows; none: they run as tasks.
  Dispatcher(TaskStarter start_task, AppHandle app, TaskStarter start_report = {});

  // Refuses a name that is already in the table.
  records::Result<void> add(CommandRow row);
  // True when the name is in the table: the call then belongs to the command, which answers it.
  // False leaves the call unanswered; the shell rejects it with command_not_found.
  bool invoke_handler(PageCall call);

 private:
  TaskStarter start_task_;
  TaskStarter start_report_;
  std::shared_ptr<const AppHandle> app_;
  std::map<std::string, std::shared_ptr<const CommandRow>, std::less<>> table_;
};

// "Command " + name + " not found".
std::string command_not_found(std::string_view name);

}  // namespace quorvane::app
