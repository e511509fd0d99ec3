// The FIFO mutex: turns in the order asked, and a waiter that gives up skips its turn.
#include "desktop/platform/fifo_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::platform {
namespace {

TEST(FifoMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  FifoMutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  mutex.lock();
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // The next waiter starts only once this one has taken its ticket (bounded wait).
    for (int spin = 0; spin < 2000 && mutex.queued() < static_cast<unsigned>(i + 2); ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(mutex.queued(), static_cast<unsigned>(i + 2));
  }
  mutex.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mutex.queued(), 0u);
}

TEST(FifoMutex, AWaiterThatGivesUpLeavesTheOthersTheirTurns) {
  FifoMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  mutex.lock();  // a stalled call
  std::vector<std::thread> waiters;
  std::vector<bool> got(4);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // Waiters 1 and 2 give up long before the holder lets go; 0 and 3 wait it out.
      const auto wait =
          (i == 1 || i == 2) ? std::chrono::milliseconds(50) : std::chrono::seconds(30);
      if (!mutex.try_lock_for(wait)) return;
      got[i] = true;
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      mutex.unlock();
    });
    for (int spin = 0; spin < 2000 && mutex.queued() < static_cast<unsigned>(i + 2); ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto began = std::chrono::steady_clock::now();
  waiters[1].join();
  waiters[2].join();
  // Neither waited for the holder: each gave up at its own deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(mutex.queued(), 3u);  // the holder, 0 and 3
  mutex.unlock();
  waiters[0].join();
  waiters[3].join();
  EXPECT_EQ(order, (std::vector<int>{0, 3}));
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(mutex.queued(), 0u);
  // Free again: a timed lock is taken at once.
  EXPECT_TRUE(mutex.try_lock_for(std::chrono::milliseconds(0)));
  mutex.unlock();
}

}  // namespace
}  // namespace quorvane::platform
