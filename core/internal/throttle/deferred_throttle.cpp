#include "core/internal/throttle/deferred_throttle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::throttle {

namespace {

namespace asio = boost::asio;
using i128 = __int128;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 1 Mbit/s = 2^20 bits per second = 2^17 bytes per second.
constexpr std::int64_t kBytesPerMbit = 1024 * 1024 / 8;

std::int64_t saturate(i128 v) {
  if (v > kMax) return kMax;
  if (v < -kMax) return -kMax;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t system_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DeferredThrottle::DeferredThrottle(std::int64_t rate, std::int64_t capacity, NanoClock clock)
    : rate_(rate), capacity_(capacity), last_nanos_(clock()), clock_(std::move(clock)) {}

// Whole elapsed milliseconds; the mark moves on by those only, so the remainder counts
// towards the next call. Dropping it would repay nothing at all while calls come less than a
// millisecond apart, as they do on a busy fast link: a 100000 Mbit/s limit then held eight
// streams to 150 MB/s. Products go through 128 bits: a long pause times a large rate must not
// wrap.
void DeferredThrottle::repay_locked() {
  const std::int64_t now = clock_();
  const i128 elapsed = static_cast<i128>(now) - last_nanos_;
  if (elapsed <= 0) {  // the clock went back: repay nothing, start again from now
    last_nanos_ = now;
    return;
  }
  const i128 millis = elapsed / kNanosPerMilli;
  last_nanos_ = saturate(static_cast<i128>(last_nanos_) + millis * kNanosPerMilli);
  const i128 paid = millis * rate_ / 1000;
  debt_ = saturate(std::max<i128>(0, static_cast<i128>(debt_) - paid));
}

void DeferredThrottle::consume(std::uint64_t n) {
  std::lock_guard lock(mu_);
  repay_locked();
  debt_ = saturate(static_cast<i128>(debt_) + n);
}

std::chrono::nanoseconds DeferredThrottle::wait_needed() {
  std::lock_guard lock(mu_);
  repay_locked();
  if (debt_ <= capacity_) return std::chrono::nanoseconds{0};
  const i128 excess = static_cast<i128>(debt_) - capacity_;
  return std::chrono::nanoseconds{saturate(excess * kNanosPerSecond / rate_)};
}

std::int64_t DeferredThrottle::debt() const {
  std::lock_guard lock(mu_);
  return debt_;
}

asio::awaitable<void> DeferredThrottle::wait_if_needed() {
  const auto wait = wait_needed();
  if (wait <= std::chrono::nanoseconds{0}) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A wait of centuries (a tiny rate and a huge debt) must not overflow the timer's clock.
  timer.expires_after(std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(24 * 365)));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> wait_if_needed(const ThrottlePtr& t) {
  if (t) co_await t->wait_if_needed();
}

ThrottlePtr make_deferred_throttle(std::uint64_t mbit_per_second, double capacity_factor,
                                   NanoClock clock) {
  if (mbit_per_second == 0) return nullptr;
  // A limit whose byte rate does not fit is no limit at all; wrapping it would give a rate
  // of 0 (a division by zero) or a far lower limit than asked for.
  const i128 rate = static_cast<i128>(mbit_per_second) * kBytesPerMbit;
  if (rate > kMax) return nullptr;
  const double wanted = std::trunc(static_cast<double>(rate) * capacity_factor);
  std::int64_t capacity = kMinCapacity;  // also for a NaN or negative factor
  if (wanted > static_cast<double>(kMaxCapacity)) {
    capacity = kMaxCapacity;
  } else if (wanted > static_cast<double>(kMinCapacity)) {
    capacity = static_cast<std::int64_t>(wanted);
  }
  return std::make_shared<DeferredThrottle>(static_cast<std::int64_t>(rate), capacity,
                                            std::move(clock));
}

Throttles make_throttles(std::uint64_t speed_limit_mbit, NanoClock clock) {
  return {make_deferred_throttle(speed_limit_mbit, kDefaultCapacityFactor, clock),
          make_deferred_throttle(speed_limit_mbit, kDefaultCapacityFactor, clock)};
}

}  // namespace zarvex::throttle
