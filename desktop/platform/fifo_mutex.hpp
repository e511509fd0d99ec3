// A lock that hands itself to waiters in the order they asked, as backend calls and the tunnel
// commands must run: one at a time, first come first served. std::mutex promises no order. A
// waiter may give up at a deadline; its turn is then skipped, so the ones behind it keep their
// order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace quorvane::platform {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(m_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  // Waits for the turn until `deadline`; false (and no lock held) when it did not come.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(m_);
    const std::uint64_t ticket = next_++;
    if (turn_.wait_until(guard, deadline, [&] { return serving_ == ticket; })) return true;
    abandoned_.insert(ticket);
    return false;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  void unlock() {
    {
      std::lock_guard guard(m_);
      ++serving_;
      while (abandoned_.erase(serving_) != 0) ++serving_;
    }
    turn_.notify_all();
  }
  // Holder included: how many have asked, not given up and not yet released.
  std::uint64_t queued() const {
    std::lock_guard guard(m_);
    return next_ - serving_ - abandoned_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;  // tickets whose waiters gave up, all behind serving_
};

}  // namespace quorvane::platform
