#include "desktop/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

extern char** environ;

namespace quorvane::platform {
namespace {

// The system's text for an errno value, with the number, as the tools' callers report it.
std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

pid_t wait_for(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

Result<ProcessOutput> run_process(const std::string& program,
                                  const std::vector<std::string>& args, RunOptions options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnAttributes spawn;
  posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions_, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions_, err_write.get(), STDERR_FILENO);
  // Descriptors that reached us without close-on-exec (from our own parent) stay with us.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, STDERR_FILENO + 1);
  // The child starts with default signal handling and no blocked signals, whatever our
  // threads have set (SIGPIPE is ignored in this process).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr_, &defaults);
  posix_spawnattr_setsigmask(&spawn.attr_, &none);
  posix_spawnattr_setflags(&spawn.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawnp(&pid, program.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), environ);
  if (spawn_error != 0) return fail(os_error(spawn_error));
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.stdout_text, &output.stderr_text};
  const auto deadline = options.timeout
                            ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                            : std::nullopt;
  bool timed_out = false;
  std::array<char, 16384> buffer;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    }
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::kill(pid, SIGKILL);
      int status = 0;
      wait_for(pid, status);
      return fail(os_error(err));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of output (or a broken pipe): stop polling it
      }
    }
  }

  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  if (wait_for(pid, status) < 0) return fail(os_error(errno));
  if (timed_out) {
    return fail("timed out after " + std::to_string(options.timeout->count()) + " ms");
  }
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return processes;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view id(entry->d_name);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
    if (ec != std::errc() || end != id.data() + id.size() || pid <= 0) continue;

    const std::string base = "/proc/" + std::string(id);
    std::string name;
    std::array<char, 4096> link;
    const ssize_t n = ::readlink((base + "/exe").c_str(), link.data(), link.size());
    if (n > 0) {
      std::string_view path(link.data(), static_cast<std::size_t>(n));
      constexpr std::string_view deleted = " (deleted)";
      if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
      name = std::string(path.substr(path.rfind('/') + 1));
    } else {
      std::ifstream comm(base + "/comm");
      if (!std::getline(comm, name)) continue;  // gone since the listing
    }
    processes.push_back(ProcessInfo{pid, std::move(name)});
  }
  ::closedir(dir);
  return processes;
}

Result<void> kill_process(pid_t pid) {
  if (pid <= 0) return fail(os_error(ESRCH));
  if (::kill(pid, SIGKILL) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace quorvane::platform
