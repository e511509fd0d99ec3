#include "core/internal/throttle/deferred_throttle.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zarvex::throttle {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

struct FakeClock {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000'000'000'000);
  NanoClock fn() const {
    return [n = now] { return *n; };
  }
  void advance(std::int64_t nanos) const { *now += nanos; }
};

struct MakeCase {
  const char* title;
  std::uint64_t mbit;
  double factor;
  bool made;
  std::int64_t rate;
  std::int64_t capacity;
};

TEST(DeferredThrottle, RateAndCapacityFromTheLimit) {
  const MakeCase cases[] = {
      {"no limit", 0, 0.5, false, 0, 0},
      {"1 Mbit/s", 1, 0.5, true, 131072, 65536},
      {"10 Mbit/s", 10, 0.5, true, 1310720, 655360},
      {"16 Mbit/s reaches the top", 16, 0.5, true, 2097152, 1048576},
      {"32 Mbit/s capped", 32, 0.5, true, 4194304, 2097152},
      {"small factor raised to 64 KiB", 100, 0.0001, true, 13107200, 65536},
      {"negative factor", 1, -3, true, 131072, 65536},
      {"NaN factor", 1, std::nan(""), true, 131072, 65536},
      // Shifting left by 20 in 64 bits wraps from 2^44 on; the exact rate still fits.
      {"2^44 Mbit/s exact", std::uint64_t{1} << 44, 0.5, true, std::int64_t{1} << 61, 2097152},
      {"2^44+1 Mbit/s not 1 Mbit/s", (std::uint64_t{1} << 44) + 1, 0.5, true,
       (std::int64_t{1} << 61) + 131072, 2097152},
      {"largest that fits", (std::uint64_t{1} << 46) - 1, 0.5, true,
       kI64Max - 131071, 2097152},
      {"rate beyond 64 bits is no limit", std::uint64_t{1} << 46, 0.5, false, 0, 0},
      {"max u64 is no limit", kU64Max, 0.5, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto t = make_deferred_throttle(c.mbit, c.factor, FakeClock{}.fn());
    ASSERT_EQ(t != nullptr, c.made);
    if (!t) continue;
    EXPECT_EQ(t->rate(), c.rate);
    EXPECT_EQ(t->capacity(), c.capacity);
    EXPECT_EQ(t->debt(), 0);
    EXPECT_EQ(t->wait_needed(), 0ns);
  }
}

TEST(DeferredThrottle, WithoutLimitBothDirectionsAreNull) {
  auto none = make_throttles(0);
  EXPECT_EQ(none.download, nullptr);
  EXPECT_EQ(none.upload, nullptr);
  consume(none.download, 1 << 30);  // does nothing, does not crash
  auto some = make_throttles(1);
  ASSERT_NE(some.download, nullptr);
  ASSERT_NE(some.upload, nullptr);
  EXPECT_NE(some.download, some.upload);
}

TEST(DeferredThrottle, ChargesThenWaitsForTheExcess) {
  FakeClock clock;
  auto t = make_deferred_throttle(1, 0.5, clock.fn());
  t->consume(204800);
  EXPECT_EQ(t->debt(), 204800);
  // (204800 - 65536) * 10^9 / 131072 ns
  EXPECT_EQ(t->wait_needed(), 1'062'500'000ns);
  EXPECT_EQ(t->debt(), 204800) << "waiting alone repays nothing";

  clock.advance(500 * kMs);  // repays 65536
  EXPECT_EQ(t->wait_needed(), 562'500'000ns);
  EXPECT_EQ(t->debt(), 139264);

  clock.advance(10'000 * kMs);  // far more than owed: the debt stops at 0
  EXPECT_EQ(t->wait_needed(), 0ns);
  EXPECT_EQ(t->debt(), 0);

  t->consume(65536);  // exactly the capacity: no wait
  EXPECT_EQ(t->wait_needed(), 0ns);
  t->consume(1);
  EXPECT_EQ(t->wait_needed(), std::chrono::nanoseconds(1'000'000'000 / 131072));
}

TEST(DeferredThrottle, RepaysWholeMillisecondsAndIgnoresAClockGoingBack) {
  FakeClock clock;
  auto t = make_deferred_throttle(1, 0.5, clock.fn());
  t->consume(100000);
  for (int i = 0; i < 5; ++i) {
    clock.advance(kMs - 1);  // below a millisecond each time: it adds up to 4 whole ones
    t->consume(0);
  }
  EXPECT_EQ(t->debt(), 100000 - 4 * 131);  // 131072 / 1000 per whole millisecond

  clock.advance(3 * kMs + kMs / 2);  // with the 1 ms - 5 ns left over: 4 ms, 524 bytes
  t->consume(0);
  EXPECT_EQ(t->debt(), 100000 - 4 * 131 - 524);

  clock.advance(-60'000 * kMs);  // back a minute: nothing repaid, the mark moves back
  t->consume(0);
  EXPECT_EQ(t->debt(), 100000 - 4 * 131 - 524);
  clock.advance(1 * kMs);
  t->consume(0);
  EXPECT_EQ(t->debt(), 100000 - 4 * 131 - 524 - 131);
}

TEST(DeferredThrottle, ExtremeValuesDoNotOverflow) {
  FakeClock clock;
  // The largest rate after ten years: elapsed ms times rate is far beyond 64 bits.
  auto fast = make_deferred_throttle((std::uint64_t{1} << 46) - 1, 0.5, clock.fn());
  fast->consume(kU64Max);
  EXPECT_EQ(fast->debt(), kI64Max) << "the debt saturates";
  EXPECT_GT(fast->wait_needed(), 0ns);
  clock.advance(10LL * 365 * 24 * 3600 * 1000 * kMs);
  EXPECT_EQ(fast->wait_needed(), 0ns);
  EXPECT_EQ(fast->debt(), 0);

  // The smallest rate with the largest debt: the wait saturates instead of wrapping.
  auto slow = make_deferred_throttle(1, 0.5, clock.fn());
  slow->consume(kU64Max);
  slow->consume(kU64Max);
  EXPECT_EQ(slow->debt(), kI64Max);
  EXPECT_EQ(slow->wait_needed(), std::chrono::nanoseconds(kI64Max));
}

TEST(DeferredThrottle, WaitSleepsOnTheCallersExecutor) {
  boost::asio::io_context io;
  // 8 Mbit/s: rate 1 MiB/s, capacity 512 KiB; 52429 bytes past it take about 50 ms.
  auto t = make_deferred_throttle(8);
  // Timed from the charge: the debt is repaid from then on, however late the wait starts.
  auto start = std::chrono::steady_clock::now();
  t->consume(524288 + 52429);
  std::chrono::steady_clock::duration slept{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await wait_if_needed(t);
        slept = std::chrono::steady_clock::now() - start;
        co_await wait_if_needed(nullptr);  // no throttle: returns at once
      },
      boost::asio::detached);
  io.run();
  EXPECT_GE(slept, 45ms);
  EXPECT_LT(slept, 2s);
}

}  // namespace
}  // namespace zarvex::throttle
