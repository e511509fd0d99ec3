// The pool for blocking work (getaddrinfo, libcurl, child processes): threads made as calls
// need them and ended once idle. Plain C++ (no Asio): the desktop client uses it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace zarvex::async {

// Background jobs (speed tests) that may run at once. Each holds at most one blocking call
// at a time, and the blocking pool has a thread for each on top of its own share, so they
// never hold up the look-ups of the running tunnel.
inline constexpr unsigned kBackgroundJobs = 16;
inline constexpr unsigned kBlockingThreads = 8 + kBackgroundJobs;

// Threads for blocking calls, started when a call finds no thread waiting for work (up to
// `max_threads`; past that, calls wait for a thread) and ended after `idle_exit` without work,
// so an idle process keeps none: each costs its stack and, once it allocates, a malloc arena.
class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_exit);
  // Threads outlive the pool object only in that they are detached: never destroy a pool
  // that still has threads.
  ~BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);
  // Threads running now, waiting ones included.
  unsigned threads() const;

 private:
  void work();

  const unsigned max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  unsigned threads_ = 0;
  unsigned waiting_ = 0;
};

// A blocking pool thread ends after this long without work.
inline constexpr std::chrono::milliseconds kBlockingIdleExit{200};

// The pool for blocking calls, kBlockingThreads at most; made on first use.
BlockingPool& blocking_pool();

}  // namespace zarvex::async
