// Child processes, started one way for the whole client: directly (no shell), with default
// signal handling, no blocked signals and none of our descriptors past the standard three.
// Outside tools run with no terminal input (stdin is /dev/null, our stand-in for "no console
// window"), their output captured, and are waited for; the proxy core runs detached. Blocking:
// call these from the blocking pool, never from an I/O thread or the GTK thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "desktop/records/result.hpp"

namespace quorvane::platform {

template <typename T>
using Result = records::Result<T>;
using records::fail;

struct ProcessOutput {
  // The program's exit code; -1 when a signal ended it.
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code == 0; }
};

struct RunOptions {
  // Past this the child is killed and the run fails; none waits as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
};

// Runs `program` with `args` (argv[1..]) and waits for it to end. A program name without a
// slash is looked up on PATH. Fails only when the child could not be started or waited for (or
// timed out), with the system's error text; a non-zero exit code is a successful run.
Result<ProcessOutput> run_process(const std::string& program,
                                  const std::vector<std::string>& args, RunOptions options = {});

// A file descriptor owned by one holder, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // A second descriptor of the same open file (close-on-exec); empty when that fails.
  UniqueFd duplicate() const;

 private:
  int fd_ = -1;
};

struct ProcessInfo {
  pid_t pid = 0;
  // The executable's file name (from /proc/<pid>/exe, or the kernel's short name when the
  // link cannot be read, as for other users' processes).
  std::string name;
  // The executable's full path as the kernel names it (a replaced file's " (deleted)" mark
  // dropped); empty when the link cannot be read.
  std::string exe;
  // The real and effective user ids; -1 when unknown.
  uid_t uid = static_cast<uid_t>(-1);
  uid_t euid = static_cast<uid_t>(-1);
  // When it started, in clock ticks after boot (/proc/<pid>/stat): with the id, it names this
  // one process, never a later one that reuses the id. 0 when unknown.
  std::uint64_t start_time = 0;
};

// Every process visible in /proc, in no particular order.
std::vector<ProcessInfo> list_processes();

// One process as /proc shows it now; fails when it is gone.
Result<ProcessInfo> read_process(pid_t pid);

// A handle that names this one process for as long as it is held (a pidfd): it becomes readable
// when the process ends, and its id being reused by another process cannot mislead it.
Result<UniqueFd> open_process_handle(pid_t pid);
// Sends `signal` to the process a handle names; fails (ESRCH) once it has ended.
Result<void> signal_process(const UniqueFd& handle, int signal);

// Ends the process at once (SIGKILL) only when `is_target` holds for it, judged after the
// process has been pinned by a handle, so a process that took over its id meanwhile is never
// hit. True when it was signalled, false when it was not the target (or is gone).
Result<bool> kill_if(pid_t pid, const std::function<bool(const ProcessInfo&)>& is_target);

// Starts `program` on its own and does not wait for it: standard output and error go to the
// null device, standard input and the working directory are inherited, and it gets a session of
// its own (no terminal; the terminal's signals to us do not reach it). The program is run as
// named, with no PATH lookup. The error is the system's text.
Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args);

// Waits, without limit, until the child has ended, and reaps it.
Result<void> wait_process(pid_t pid);

// Ends the process at once (SIGKILL).
Result<void> kill_process(pid_t pid);


// Raises the soft limit of open descriptors to the hard one: every proxied connection holds
// two, and the usual soft limit of 1024 would cap the local proxy far below what the kernel
// allows this process.
void raise_open_file_limit();

}  // namespace quorvane::platform
