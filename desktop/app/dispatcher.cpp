/*
 * Routes a page's call to its row by name, reads the arguments and sends the result back through
 * the call's respond function. Argument readers share one key lookup and turn each failure into a
 * message naming the key and the command. Rows are added before they can be called; a call then
 * runs either at once or in a closure given to one of two starters.
 */
#include "desktop/app/dispatcher.hpp"

#include "desktop/records/errors.hpp"

namespace quorvane::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

// The result points into call.args, so it must not be kept longer than the call. A key that is
// present with a null value is found, not missing.
records::Result<const Json*> read_required_key(const CommandArgs& call, std::string_view key) {
  if (call.bytes_payload) {
    std::string reason = "command ";
    reason.append(call.command).append(" expected a value for key ").append(key);
    reason.append(" but the IPC call used a bytes payload");
    return records::fail(invalid_args(key, call.command, reason));
  }
  // Arguments that are not an object, such as an array, are treated as lacking the key.
  if (call.args.is_object()) {
    const auto it = call.args.find(key);
    if (it != call.args.end()) return &*it;
  }
  std::string reason = "command ";
  reason.append(call.command).append(" missing required key ").append(key);
  return records::fail(invalid_args(key, call.command, reason));
}

records::Result<std::string> TextArg::read(const CommandArgs& call) const {
  auto value = read_required_key(call, key);
  if (!value) return records::fail(std::move(value).error());
  if (!(*value)->is_string()) {
    return records::fail(
        invalid_args(key, call.command, records::detail::invalid_type_of(**value, "a string")));
  }
  return (*value)->get<std::string>();
}

records::Result<std::optional<std::string>> OptionalTextArg::read(const CommandArgs& call) const {
  auto value = read_required_key(call, key);
  if (!value) {
    // A missing key means no value, but a bytes payload stays an error, since it has no keys to
    // look in.
    if (call.bytes_payload) return records::fail(std::move(value).error());
    return std::optional<std::string>{};
  }
  if ((*value)->is_null()) return std::optional<std::string>{};
  if (!(*value)->is_string()) {
    return records::fail(
        invalid_args(key, call.command, records::detail::invalid_type_of(**value, "a string")));
  }
  return std::optional<std::string>((*value)->get<std::string>());
}

// The fallback copies start_task_, as the parameter has been moved from by then; start_task_ must
// therefore be declared before start_report_.
Dispatcher::Dispatcher(TaskStarter start_task, AppHandle app, TaskStarter start_report)
    : start_task_(std::move(start_task)),
      start_report_(start_report ? std::move(start_report) : start_task_),
      app_(std::make_shared<const AppHandle>(std::move(app))) {}

records::Result<void> Dispatcher::add(CommandRow row) {
  if (table_.contains(row.name)) {
    return records::fail("command `" + row.name + "` is already registered");
  }
  // Copied first, because the row that holds it is moved in the same call below.
  auto name = row.name;
  table_.emplace(std::move(name), std::make_shared<const CommandRow>(std::move(row)));
  return {};
}

bool Dispatcher::invoke_handler(PageCall call) {
  const auto it = table_.find(call.command);  // exact, case-sensitive, whole name
  // False means that nothing was run and respond was not called, so the caller has to answer.
  if (it == table_.end()) return false;
  auto row = it->second;
  if (row->runs == Runs::inline_on_ui) {
    const CommandArgs args{row->name, call.args, call.bytes_payload, *app_};
    call.respond(row->run(args));
    return true;
  }
  // The task owns the call; nothing keeps a handle to it.
  const TaskStarter& start = row->runs == Runs::report ? start_report_ : start_task_;
  // The closure holds the row and the handle by shared pointer and owns the call, so it uses
  // nothing of the dispatcher when it runs later.
  start([row, app = app_, call = std::move(call)]() {
    const CommandArgs args{row->name, call.args, call.bytes_payload, *app};
    call.respond(row->run(args));
  });
  return true;
}

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not found");
  return text;
}

}  // namespace quorvane::app
