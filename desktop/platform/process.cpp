/*
 * Starts child programs, and finds and ends processes through Linux's /proc and pidfds. Both ways
 * of starting go through Spawn, which collects its descriptor actions first and is then started
 * once. run_process adds two pipes, drains them against a deadline and reaps the child, while
 * start_detached returns a pid that wait_process can reap later. Lookups rest on read_process,
 * which list_processes applies to each numeric /proc entry and kill_if applies while holding a
 * pidfd.
 */
#include "desktop/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace quorvane::platform {
namespace {

// The system's text for an errno value, with the number, as the tools' callers report it.
std::string os_error(int err) {
  // ESRCH, which is 3 on Linux, gives "No such process (os error 3)".
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The one way this client starts a child. Whatever our threads have set, the child starts with
// default signal handling (SIGPIPE is ignored in this process) and no blocked signals (Asio's
// pool threads block them all), and with none of our descriptors beyond the three standard ones
// (those that reached us without close-on-exec from our own parent included).
class Spawn {
 public:
  Spawn() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    // A signal that is ignored stays ignored across exec, so without this the child would not be
    // ended by writing to a closed pipe.
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The blocked set is inherited as well, from the thread that does the spawning.
    posix_spawnattr_setsigmask(&attr_, &none);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // The two C objects may be destroyed only once, so a Spawn is neither copied nor assigned.
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // The creation mode is 0, so this suits paths that already exist, such as /dev/null.
  void open(int fd, const char* path, int flags) {
    posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  }
  // The copy made by dup2 does not carry close-on-exec, so a pipe end opened with O_CLOEXEC still
  // reaches the program under its standard number.
  void dup(int from, int fd) { posix_spawn_file_actions_adddup2(&actions_, from, fd); }
  void new_session() { flags_ |= POSIX_SPAWN_SETSID; }

  // `search_path`: a program name without a slash is looked up on PATH.
  Result<pid_t> start(const std::string& program, const std::vector<std::string>& args,
                      bool search_path) {
    // Last, after the standard descriptors have been set up from ours.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    // The signal sets and the new session take effect only through these flags, so they are set
    // once all have been gathered.
    posix_spawnattr_setflags(&attr_, flags_);
    std::vector<char*> argv;
    // Two more than the arguments: the program's name in front and the closing null pointer.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto spawn = search_path ? ::posix_spawnp : ::posix_spawn;
    // posix_spawn returns the error number instead of setting errno, so errno would be the wrong
    // thing to report here.
    const int error = spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    if (error != 0) return fail(os_error(error));
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  short flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
};

// Tries again when a signal interrupts the wait. A negative result leaves waitpid's errno for the
// caller.
pid_t wait_for(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

struct Pipe {
  UniqueFd read, write;
};

Result<void> open_pipe(Pipe& pipe) {
  int fds[2];
  // The flag is set in the same step that makes the pipe. Set afterwards, it would leave a gap in
  // which an exec from another thread could carry the write end along and hold back the end of
  // output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return {};
}

// How reading a child's output ended.
enum class Collected { all, timed_out, failed };

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Reads both pipes until both have ended or the deadline passes; `error` is poll's errno when
// it fails.
Collected collect_output(UniqueFd& out, UniqueFd& err, ProcessOutput& output, Clock::time_point deadline,
                         int& error) {
  // Both pipes are polled together, since a child blocked on one full pipe while we read only the
  // other would never finish.
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.stdout_text, &output.stderr_text};
  std::array<char, 16384> buffer;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast cuts off fractions, so less than one millisecond left already counts as timed
      // out.
      if (left.count() <= 0) return Collected::timed_out;
      // One millisecond is added to make up for the cut fraction: 250.7 ms left waits 251, not
      // 250. The cap keeps the value within int, and a longer wait simply goes round the loop
      // again.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    }
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Collected::failed;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips negative descriptors, which is how a finished pipe drops out while the other
      // goes on.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Any event leads to a read, a hang-up included, so output still in the pipe is taken before
      // read returns 0.
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of output (or a broken pipe): stop polling it
      }
    }
  }
  return Collected::all;
}

}  // namespace

// Runs a program to its end and gives back its output and exit code. A non-zero exit is still a
// success here; errors are a failed start, a failed poll or wait, and a timeout, and the output
// gathered so far is then dropped.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  RunOptions options) {
  Pipe out, err;
  if (auto opened = open_pipe(out); !opened) return fail(opened.error());
  if (auto opened = open_pipe(err); !opened) return fail(opened.error());

  Spawn spawn;
  spawn.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  spawn.dup(out.write.get(), STDOUT_FILENO);
  spawn.dup(err.write.get(), STDERR_FILENO);
  auto pid = spawn.start(program, args, /*search_path=*/true);
  if (!pid) return fail(pid.error());
  // The child has its own copies by now. With ours still open, the pipes would never report their
  // end and the collecting loop would not stop.
  out.write.reset();
  err.write.reset();

  ProcessOutput output;
  const auto deadline = options.timeout ? Clock::now() + *options.timeout : kNoDeadline;
  int poll_error = 0;
  const Collected collected = collect_output(out.read, err.read, output, deadline, poll_error);
  // Comes before the wait, which could otherwise block for as long as the child cares to run.
  if (collected != Collected::all) ::kill(*pid, SIGKILL);
  int status = 0;
  // The child is reaped even when collecting failed, so that no zombie stays behind.
  const bool reaped = wait_for(*pid, status) >= 0;
  // poll's error was saved earlier because kill and waitpid may have overwritten errno since.
  if (collected == Collected::failed) return fail(os_error(poll_error));
  if (!reaped) return fail(os_error(errno));
  if (collected == Collected::timed_out) {
    return fail("timed out after " + std::to_string(options.timeout->count()) + " ms");
  }
  // A child ended by a signal has no exit status of its own and is reported as -1.
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// Standard input is not redirected, so the program shares ours. It is also not looked up on PATH,
// and it remains our child, so the pid has to be waited for once it ends.
Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& args) {
  Spawn spawn;
  spawn.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  spawn.open(STDERR_FILENO, "/dev/null", O_WRONLY);
  spawn.new_session();
  return spawn.start(program, args, /*search_path=*/false);
}

// Only the end matters here: the exit status is thrown away, and an error means that the wait
// itself failed.
Result<void> wait_process(pid_t pid) {
  int status = 0;
  if (wait_for(pid, status) < 0) return fail(os_error(errno));
  return {};
}

namespace {

// Called directly: Debian 12's <sys/pidfd.h> declares these without C linkage.
int pidfd_open_call(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
}
int pidfd_signal_call(int fd, int signal) {
  // With no signal details given, the kernel fills them in as it does for kill().
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// The real and effective ids of the "Uid:" line of /proc/<pid>/status.
bool read_uids(const std::string& base, ProcessInfo& info) {
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    // Starting from -1 and reading into a signed type lets a missing or negative id be told from
    // the valid id 0.
    long real = -1, effective = -1;
    if (!(ids >> real >> effective) || real < 0 || effective < 0) return false;
    info.uid = static_cast<uid_t>(real);
    info.euid = static_cast<uid_t>(effective);
    return true;
  }
  return false;
}

// Field 22 of /proc/<pid>/stat, read past the command name (which may hold blanks and ")").
std::uint64_t read_start_time(const std::string& base) {
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The last ')' is the one that closes the name: in "42 (a) b) S 1" the first would cut inside
  // it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // What follows the name starts with field 3, the state, so the count starts there.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    // The whole field must be digits; 0 stands for a start time that could not be read.
    return ec == std::errc() && end == field.data() + field.size() ? ticks : 0;
  }
  return 0;
}

}  // namespace

// Closes what it held and takes ownership of the new descriptor; a negative value means it holds
// none.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// An empty handle gives an empty copy, and so does a failed fcntl, so the result needs checking
// before use.
UniqueFd UniqueFd::duplicate() const {
  return UniqueFd(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

Result<ProcessInfo> read_process(pid_t pid) {
  ProcessInfo info;
  info.pid = pid;
  const std::string base = "/proc/" + std::to_string(pid);
  std::array<char, 4096> link;
  const ssize_t n = ::readlink((base + "/exe").c_str(), link.data(), link.size());
  // readlink neither ends the text with a NUL nor reports a cut, so a result that fills the buffer
  // may be incomplete and is not used.
  if (n > 0 && static_cast<std::size_t>(n) < link.size()) {
    std::string_view path(link.data(), static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this mark when the program's file has been removed, for instance replaced by an
    // update while it runs. The path is then reported as it was.
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    info.exe = std::string(path);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text becomes the
    // name.
    info.name = std::string(path.substr(path.rfind('/') + 1));
  } else {
    // The exe link may be unreadable, as for kernel threads or another user's processes. The name
    // then comes from comm, which the kernel cuts to 15 characters, and exe stays empty.
    std::ifstream comm(base + "/comm");
    if (!std::getline(comm, info.name)) return fail(os_error(ESRCH));  // gone since the listing
  }
  if (!read_uids(base, info)) return fail(os_error(ESRCH));
  info.start_time = read_start_time(base);
  return info;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return processes;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view id(entry->d_name);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
    // Skips names such as "self" and "meminfo"; the end check also refuses a name that only begins
    // with digits.
    if (ec != std::errc() || end != id.data() + id.size() || pid <= 0) continue;
    // A process may end between the listing and the read, so a failure here just leaves it out.
    if (auto info = read_process(pid)) processes.push_back(std::move(*info));
  }
  ::closedir(dir);
  return processes;
}

// The handle stays tied to this one process, so a signal sent through it cannot reach a later
// process that was given the same number.
Result<UniqueFd> open_process_handle(pid_t pid) {
  if (pid <= 0) return fail(os_error(ESRCH));
  const int fd = pidfd_open_call(pid);
  if (fd < 0) return fail(os_error(errno));
  return UniqueFd(fd);
}

Result<void> signal_process(const UniqueFd& handle, int signal) {
  if (!handle) return fail(os_error(EBADF));
  if (pidfd_signal_call(handle.get(), signal) != 0) return fail(os_error(errno));
  return {};
}

// Kills the process only if `is_target` accepts it. False covers a pid that is not positive, a
// process already gone and one that was not accepted; an error means that the handle could not be
// opened or the signal was refused.
Result<bool> kill_if(pid_t pid, const std::function<bool(const ProcessInfo&)>& is_target) {
  if (pid <= 0) return false;
  const UniqueFd handle(pidfd_open_call(pid));
  if (!handle) return errno == ESRCH ? Result<bool>(false) : fail(os_error(errno));
  // The handle is held: while the process lives, its id and /proc entry are its own.
  auto info = read_process(pid);
  if (!info || !is_target(*info)) return false;
  // Sent through the handle and not by number, so it goes to the very process that was looked at,
  // even if that one has ended and its pid is in use again.
  if (pidfd_signal_call(handle.get(), SIGKILL) != 0) {
    if (errno == ESRCH) return false;  // it ended by itself
    return fail(os_error(errno));
  }
  return true;
}

Result<void> kill_process(pid_t pid) {
  // kill() reads 0 as our own process group and -1 as every process we may signal, so such values
  // must not get through.
  if (pid <= 0) return fail(os_error(ESRCH));
  if (::kill(pid, SIGKILL) != 0) return fail(os_error(errno));
  return {};
}

void raise_open_file_limit() {
  rlimit limit{};
  // Nothing to do when the soft limit is already at the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // A process may raise its soft limit up to the hard limit without special rights. The hard limit
  // is written back unchanged.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quorvane::platform
