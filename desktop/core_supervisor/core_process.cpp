/*
 * Starts the core detached and keeps its pid, with a process handle where one can be opened, so
 * that it can later be killed and reaped.
 */
#include "desktop/core_supervisor/core_process.hpp"

#include <signal.h>

namespace quorvane::core_supervisor {

records::Result<CoreChild> CoreChild::start(const std::string& program,
                                            const std::vector<std::string>& args) {
  auto pid = platform::start_detached(program, args);
  if (!pid) return records::fail(std::move(pid).error());
  // Only we reap our child, so its id cannot have been handed on yet.
  auto handle = platform::open_process_handle(*pid);
  return CoreChild(*pid, handle ? std::move(*handle) : platform::UniqueFd());
}

CoreChild& CoreChild::operator=(CoreChild&& other) noexcept {
  // The source is left with pid -1, so its kill() and wait() answer "no process".
  pid_ = std::exchange(other.pid_, -1);
  handle_ = std::move(other.handle_);
  return *this;
}

records::Result<void> CoreChild::kill() {
  if (pid_ <= 0) return records::fail("no process");
  // Unlike a pid, the handle cannot come to mean another process.
  if (handle_) return platform::signal_process(handle_, SIGKILL);
  return platform::kill_process(pid_);
}

records::Result<void> CoreChild::wait() {
  if (pid_ <= 0) return records::fail("no process");
  // On failure pid and handle are kept, so wait() can be called again.
  if (auto reaped = platform::wait_process(pid_); !reaped) return reaped;
  pid_ = -1;
  handle_.reset();
  return {};
}

}  // namespace quorvane::core_supervisor
