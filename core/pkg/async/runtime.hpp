// The process's I/O threads and the separate pool for blocking work (getaddrinfo, libcurl),
// which never runs on an I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::async {

namespace asio = boost::asio;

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

// Runs f() on the blocking pool and resumes the caller on its own executor with the result.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value");
  auto ex = co_await asio::this_coro::executor;
  // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto initiate = [f = std::move(f), ex](auto handler) mutable {
    blocking_pool().post([f = std::move(f), ex, handler = std::move(handler)]() mutable {
      R r = f();
      auto hex = asio::get_associated_executor(handler, ex);
      asio::post(hex, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiate),
                                                                         asio::use_awaitable);
  co_return co_await std::move(op);
}

// Runs the io_context on n threads until it stops; the calling thread is one of them.
void run_threads(asio::io_context& io, unsigned n);

}  // namespace zarvex::async
