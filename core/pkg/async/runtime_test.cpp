// The blocking pool starts threads as calls need them, never more than its size, and ends
// them once idle.
#include "core/pkg/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zarvex::async {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPool, EveryThreadUpToTheSizeRunsAtOnceThenTheyEnd) {
  constexpr unsigned kSize = 6;
  BlockingPool pool(kSize, 300ms);
  EXPECT_EQ(pool.threads(), 0u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> running{0}, done{0};
  for (unsigned i = 0; i < kSize + 2; ++i)
    pool.post([&, released] {
      ++running;
      released.wait();
      ++done;
    });
  // All of the pool's threads hold a call at once; the two calls beyond wait for one.
  ASSERT_TRUE(wait_until([&] { return running == kSize; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running, kSize);
  EXPECT_EQ(pool.threads(), kSize);

  release.set_value();
  ASSERT_TRUE(wait_until([&] { return done == kSize + 2; }));
  ASSERT_TRUE(wait_until([&] { return pool.threads() == 0; }));

  // A thread waiting for work takes the next call; no second thread is started for it.
  std::atomic<unsigned> quick{0};
  pool.post([&] { ++quick; });
  ASSERT_TRUE(wait_until([&] { return quick == 1; }));
  pool.post([&] { ++quick; });
  ASSERT_TRUE(wait_until([&] { return quick == 2; }));
  EXPECT_EQ(pool.threads(), 1u);
  ASSERT_TRUE(wait_until([&] { return pool.threads() == 0; }));
}

TEST(BlockingPool, RunBlockingResumesOnTheCallersExecutor) {
  asio::io_context io;
  int result = 0;
  std::thread::id ran_on, resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = run_blocking([&] {
          ran_on = std::this_thread::get_id();
          return 42;
        });
        result = co_await std::move(op);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  // The pool's thread may still be returning from its post to io: io must outlive that.
  EXPECT_TRUE(wait_until([] { return blocking_pool().threads() == 0; }));
}

}  // namespace
}  // namespace zarvex::async
