// The watchdog against real child processes that end, and health checks that fail.
#include "desktop/core_supervisor/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/core_supervisor/core_process.hpp"

namespace quorvane::core_supervisor {
namespace {

using namespace std::chrono_literals;

// Losses as they are reported, and the health answers to give, in order (then healthy).
class Recorder {
 public:
  explicit Recorder(std::deque<bool> answers = {}) : answers_(std::move(answers)) {}
  // Runs on the watchdog's thread while the test thread reads the counters, hence the lock in each
  // method.
  bool healthy() {
    std::lock_guard lock(mutex_);
    ++checks_;
    if (answers_.empty()) return true;
    const bool answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void lost(std::uint64_t watch, CoreLoss loss) {
    std::lock_guard lock(mutex_);
    losses_.emplace_back(watch, loss);
    arrived_.notify_all();
  }
  // Returns what has arrived by the limit even if that is fewer than n, so an empty result is how
  // a test shows that nothing was reported.
  std::vector<std::pair<std::uint64_t, CoreLoss>> wait_for(std::size_t n,
                                                           std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return losses_.size() >= n; });
    return losses_;
  }
  int checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  bool answers_left() {
    std::lock_guard lock(mutex_);
    return !answers_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<bool> answers_;
  int checks_ = 0;
  std::vector<std::pair<std::uint64_t, CoreLoss>> losses_;
};

// Thirty seconds outlasts the waits in these tests, so a child ends because a test killed it and
// not by itself.
CoreChild sleeper() {
  const std::vector<std::string> args{"30"};
  auto child = CoreChild::start("/bin/sleep", args);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// The lambdas keep a reference to r, so the Recorder must be declared before the watchdog: the
// watchdog is then destroyed first and joins its thread while r still exists.
CoreWatchdog watchdog_for(Recorder& r, std::chrono::milliseconds interval = 5s) {
  return CoreWatchdog([&r] { return r.healthy(); },
                      [&r](std::uint64_t watch, CoreLoss loss) { r.lost(watch, loss); },
                      WatchdogOptions{interval, 3});
}

TEST(CoreWatchdog, TheCoresEndIsReportedAtOnce) {
  for (const bool with_handle : {true, false}) {
    SCOPED_TRACE(with_handle ? "process handle" : "polling the child");
    Recorder r;
    auto dog = watchdog_for(r);  // no health check comes due within the test
    CoreChild core = sleeper();
    // The watchdog gets a duplicate to own and close, while the child keeps its own handle. The
    // empty handle of the second pass forces the waitid() polling.
    const auto id = dog.watch(with_handle ? core.handle().duplicate() : platform::UniqueFd(),
                              core.pid());
    EXPECT_EQ(dog.watching(), id);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(core.kill());
    const auto losses = r.wait_for(1, 5s);
    const auto took = std::chrono::steady_clock::now() - killed;
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0], std::make_pair(id, CoreLoss::exited));
    // One second leaves ample room for the 100 ms polling step, yet lies well below the 5 s
    // interval, so a health check cannot be what found the end.
    EXPECT_LT(took, 1s);
    EXPECT_EQ(dog.watching(), std::nullopt);  // the watch is over once lost
    EXPECT_TRUE(core.wait());                 // and the child is left for its owner to reap
  }
}

TEST(CoreWatchdog, OnlySeveralFailedChecksInARowMakeAHang) {
  struct Row {
    const char* title;
    std::deque<bool> answers;
    bool hung;
  };
  // With a limit of three the failure count runs 1, 2, 0, 1, 2, 0 in the first row and 1, 0, 1, 0,
  // 0 with the second row's answers starting on a failure; the third runs 0, 1, 2, 3 and is lost.
  for (const auto& row : std::vector<Row>{
           {"two failures, then healthy", {false, false, true, false, false, true}, false},
           {"failures broken by one success", {false, true, false, true, false}, false},
           {"three in a row", {true, false, false, false}, true},
       }) {
    SCOPED_TRACE(row.title);
    Recorder r(row.answers);
    auto dog = watchdog_for(r, 10ms);
    CoreChild core = sleeper();
    const auto id = dog.watch(core.handle().duplicate(), core.pid());
    const auto losses = r.wait_for(1, row.hung ? 5s : 500ms);
    if (row.hung) {
      ASSERT_EQ(losses.size(), 1u);
      EXPECT_EQ(losses[0], std::make_pair(id, CoreLoss::hung));
    } else {
      EXPECT_TRUE(losses.empty());
      // Without this the quiet rows could pass merely because the checks had not yet run through
      // their answers.
      EXPECT_FALSE(r.answers_left());
    }
    ASSERT_TRUE(core.kill());
    ASSERT_TRUE(core.wait());
  }
}

TEST(CoreWatchdog, AnEndedOrReplacedWatchReportsNothing) {
  Recorder r;
  auto dog = watchdog_for(r);
  CoreChild first = sleeper();
  CoreChild second = sleeper();
  dog.watch(first.handle().duplicate(), first.pid());
  const auto id = dog.watch(second.handle().duplicate(), second.pid());  // replaces the first
  ASSERT_TRUE(first.kill());
  ASSERT_TRUE(first.wait());
  // The first child has ended by now, so silence shows that the thread has let go of the replaced
  // handle.
  EXPECT_TRUE(r.wait_for(1, 300ms).empty());

  dog.unwatch();
  EXPECT_EQ(dog.watching(), std::nullopt);
  CoreChild third = sleeper();
  const auto again = dog.watch(third.handle().duplicate(), third.pid());
  EXPECT_NE(again, id);
  // The watch must end before the kills below, or the third child's end would rightly be reported.
  dog.unwatch();
  ASSERT_TRUE(second.kill());
  ASSERT_TRUE(third.kill());
  EXPECT_TRUE(r.wait_for(1, 300ms).empty());
  // Zero checks confirm that the 5 s interval never came due, so the silence is not owed to
  // healthy answers.
  EXPECT_EQ(r.checks(), 0);
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(third.wait());
}

}  // namespace
}  // namespace quorvane::core_supervisor
