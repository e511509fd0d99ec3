/*
 * Runs a background thread that returns freed heap memory to the system while at least one caller
 * holds a start. Starts and stops are counted under one mutex, and only the first start and the
 * last stop touch the thread. Each run has its own shared state, so an ending run and a new one
 * never mix their signals. Shutting down zeroes the count, which makes stops that arrive later
 * harmless.
 */
#include "core/internal/speedy/mem_limiter.hpp"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

namespace zarvex::speedy {

// One run of the watch: its thread and the signal that ends it.
struct MemLimiter::Watch {
  std::mutex mu;
  std::condition_variable wake;
  bool ending = false;
  std::thread thread;
};

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

MemLimiter::MemLimiter() : MemLimiter(Options{}) {}

MemLimiter::MemLimiter(Options o) : options_(std::move(o)) {
  if (!options_.release) options_.release = [] { ::malloc_trim(0); };
  if (!options_.resident) options_.resident = resident_bytes;
}

MemLimiter::~MemLimiter() { shut_down(); }

void MemLimiter::start() {
  std::lock_guard lock(mu_);
  if (shut_) return;
  if (++refs_ != 1) return;
  auto w = std::make_shared<Watch>();
  // The thread owns a share of its Watch and a copy of the options, so it never touches the
  // MemLimiter or mu_.
  w->thread = std::thread([w, o = options_] {
    auto since_release = std::chrono::milliseconds::zero();
    std::unique_lock lock(w->mu);
    // The predicate is tested before sleeping, so an end signalled during a release is not missed.
    while (!w->wake.wait_for(lock, o.check_every, [&] { return w->ending; })) {
      since_release += o.check_every;
      lock.unlock();
      // With the defaults, the fifth 200 ms wake reaches 1000 ms and releases unconditionally; an
      // early release leaves this count running.
      if (since_release >= o.release_every) {
        since_release = std::chrono::milliseconds::zero();
        o.release();
      } else if (o.resident() > o.soft_limit) {
        o.release();
      }
      lock.lock();
    }
    lock.unlock();
    o.release();
  });
  watch_ = std::move(w);
}

void MemLimiter::stop() {
  std::unique_lock lock(mu_);
  if (refs_ == 0) return;
  if (--refs_ != 0) return;
  end(lock);
}

void MemLimiter::shut_down() {
  std::unique_lock lock(mu_);
  shut_ = true;
  refs_ = 0;
  end(lock);
}

// Called with mu_ held; releases it before joining so a new start need not wait.
void MemLimiter::end(std::unique_lock<std::mutex>& lock) {
  auto w = std::move(watch_);
  lock.unlock();
  if (!w) return;
  {
    std::lock_guard wl(w->mu);
    w->ending = true;
  }
  w->wake.notify_one();
  if (w->thread.joinable()) w->thread.join();
}

bool MemLimiter::running() const {
  std::lock_guard lock(mu_);
  return watch_ != nullptr;
}

}  // namespace zarvex::speedy
