// A lock that hands itself to waiters in the order they asked: backend calls run one at a time
// in the order their tasks wanted the client. std::mutex promises no order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvane::backend {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(m_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(m_);
      ++serving_;
    }
    turn_.notify_all();
  }
  // Holder included: how many have asked and not yet released.
  std::uint64_t queued() const {
    std::lock_guard guard(m_);
    return next_ - serving_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace quorvane::backend
