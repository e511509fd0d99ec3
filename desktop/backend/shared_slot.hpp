// A value with its own lock, shared by the clients that hold it. Copies out, never hands out a
// reference; a writer of two slots locks them itself, in the order its owner fixes.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorvane::backend {

template <class T>
class Slot {
 public:
  explicit Slot(T value = T{}) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  std::mutex& mutex() const { return mutex_; }
  // Only with mutex() held.
  T& locked_value() { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
using SharedSlot = std::shared_ptr<Slot<T>>;

template <class T>
SharedSlot<T> make_slot(T value = T{}) {
  return std::make_shared<Slot<T>>(std::move(value));
}

}  // namespace quorvane::backend
