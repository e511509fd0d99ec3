#include "core/pkg/async/blocking_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace zarvex::async {

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max(max_threads, 1u)), idle_exit_(idle_exit) {}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // Each waiting thread takes one queued job; a job beyond them gets a thread of its own.
  if (jobs_.size() > waiting_ && threads_ < max_threads_) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for one that is running.
    }
  }
  lock.unlock();
  wake_.notify_one();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool got = wake_.wait_for(lock, idle_exit_, [this] { return !jobs_.empty(); });
    --waiting_;
    if (!got) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the thread counts as free again
    lock.lock();
  }
  --threads_;
}

BlockingPool& blocking_pool() {
  // Never destroyed: a blocked getaddrinfo must not hold up process exit.
  static auto* pool = new BlockingPool(kBlockingThreads, kBlockingIdleExit);
  return *pool;
}

}  // namespace zarvex::async
