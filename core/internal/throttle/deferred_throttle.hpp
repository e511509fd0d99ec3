// The bandwidth limit a tunnel client puts on all its tunnelled connections together, one
// throttle per direction. Bytes are charged after they moved; the next operation waits while
// the debt is above the capacity, so no read or write is ever split or refused for the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace zarvex::throttle {

// Wall-clock nanoseconds since the Unix epoch; injectable so tests can move time by hand.
using NanoClock = std::function<std::int64_t()>;
std::int64_t system_nanos();

// Capacity factor the tunnel client uses: half a second's worth of bytes may be owed.
inline constexpr double kDefaultCapacityFactor = 0.5;
inline constexpr std::int64_t kMinCapacity = 64 * 1024;
inline constexpr std::int64_t kMaxCapacity = 2 * 1024 * 1024;

class DeferredThrottle {
 public:
  // Use make_deferred_throttle; rate must be above 0.
  DeferredThrottle(std::int64_t rate, std::int64_t capacity, NanoClock clock);

  // Repays by the time passed, then adds n bytes to the debt.
  void consume(std::uint64_t n);
  // Repays by the time passed and tells how long the next operation must wait (zero when
  // the debt is within the capacity). Does not change the debt.
  std::chrono::nanoseconds wait_needed();
  // wait_needed, then sleeps that long on a timer of the caller's executor.
  boost::asio::awaitable<void> wait_if_needed();

  std::int64_t rate() const { return rate_; }
  std::int64_t capacity() const { return capacity_; }
  std::int64_t debt() const;

 private:
  void repay_locked();

  mutable std::mutex mu_;
  const std::int64_t rate_;      // bytes per second
  const std::int64_t capacity_;  // bytes that may be owed without waiting
  std::int64_t debt_ = 0;
  std::int64_t last_nanos_;
  NanoClock clock_;
};

using ThrottlePtr = std::shared_ptr<DeferredThrottle>;

// A throttle for `mbit_per_second` (1 Mbit = 2^20 bits), or null for no limit: 0, and limits
// whose byte rate does not fit a signed 64-bit integer, mean unlimited.
ThrottlePtr make_deferred_throttle(std::uint64_t mbit_per_second,
                                   double capacity_factor = kDefaultCapacityFactor,
                                   NanoClock clock = system_nanos);

// The two throttles of a tunnel client, shared by all its connections; both null without a
// speed limit.
struct Throttles {
  ThrottlePtr download;  // charged by reads from the node
  ThrottlePtr upload;    // charged by writes to the node
};
Throttles make_throttles(std::uint64_t speed_limit_mbit, NanoClock clock = system_nanos);

// Null-safe forms: a missing throttle does nothing.
inline void consume(const ThrottlePtr& t, std::uint64_t n) {
  if (t) t->consume(n);
}
boost::asio::awaitable<void> wait_if_needed(const ThrottlePtr& t);

}  // namespace zarvex::throttle
