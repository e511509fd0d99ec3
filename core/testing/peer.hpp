// A helper program run by a test (the test node, a peer); its output lines are collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zarvex::testing {

using namespace std::chrono_literals;

// The constructor starts the child and a reader thread, which splits the child's stdout into lines
// under mu_; the other methods read those lines under the same lock. If the spawn fails, pid_
// stays -1 and no output arrives, so searches run out their timeout.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; the copy that adddup2 puts on
    // stdout survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end must be closed before this loop can see end of file.
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          // A chunk "ab\ncd" stores "ab" and keeps "cd" in partial until its newline comes.
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
    });
  }
  ~Peer() {
    // Killing the child before the join closes its end of the pipe, which lets the blocked read
    // return.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Index of the first line from `from` on starting with `prefix`, waiting up to `timeout`.
  std::optional<std::size_t> find(std::string_view prefix, std::chrono::milliseconds timeout,
                                  std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> at;
    cv_.wait_for(lock, timeout, [&] {
      // Assigning index 0 still counts as a match, since has_value() is tested and not the index
      // itself.
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].starts_with(prefix)) return (at = i).has_value();
      return false;
    });
    return at;
  }
  std::size_t line_count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  void signal(int sig) {
    // The guard matters because kill with -1 would signal every process the test may reach.
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string line(std::size_t i) {
    std::lock_guard lock(mu_);
    // Returned as a copy, since the reader may reallocate lines_ once the lock is released; an
    // index past the end throws.
    return lines_.at(i);
  }
  std::string output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  // The "127.0.0.1:port" after `prefix` in the listening line.
  std::string address(std::string_view prefix) {
    auto i = find(prefix, 20s);
    return i ? line(*i).substr(prefix.size()) : std::string();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace zarvex::testing
