#include "desktop/core_supervisor/core_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace quorvane::core_supervisor {
namespace {

std::string system_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

records::Result<CoreChild> CoreChild::start(const std::string& program,
                                            const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Output to the null device; standard input and the working directory are inherited.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A session of its own: no terminal, and the terminal's signals to us do not reach it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return records::fail(system_text(rc));
  return CoreChild(pid);
}

CoreChild& CoreChild::operator=(CoreChild&& other) noexcept {
  pid_ = other.pid_;
  other.pid_ = -1;
  return *this;
}

records::Result<void> CoreChild::kill() {
  if (pid_ <= 0) return records::fail("no process");
  if (::kill(pid_, SIGKILL) != 0) return records::fail(system_text(errno));
  return {};
}

records::Result<void> CoreChild::wait() {
  if (pid_ <= 0) return records::fail("no process");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return records::fail(system_text(errno));
  }
  pid_ = -1;
  return {};
}

}  // namespace quorvane::core_supervisor
