// Child processes as the desktop client runs its outside tools: started directly (no shell),
// with no terminal input (stdin is /dev/null, our stand-in for "no console window"), standard
// output and standard error captured, and waited for. Blocking: call it from the blocking pool,
// never from an I/O thread or the GTK thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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

struct ProcessInfo {
  pid_t pid = 0;
  // The executable's file name (from /proc/<pid>/exe, or the kernel's short name when the
  // link cannot be read, as for other users' processes).
  std::string name;
};

// Every process visible in /proc, in no particular order.
std::vector<ProcessInfo> list_processes();

// Ends the process at once (SIGKILL).
Result<void> kill_process(pid_t pid);

}  // namespace quorvane::platform
