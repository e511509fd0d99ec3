// Keeps the heap small while batches of speed tests run: every batch starts a throw-away
// tunnel client per node, and glibc keeps freed memory unless asked to give it back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace zarvex::speedy {

class MemLimiter {
 public:
  struct Options {
    std::chrono::milliseconds release_every{1000};  // free memory back to the system
    // Between releases, resident memory above the soft limit is released at once.
    std::chrono::milliseconds check_every{200};
    std::size_t soft_limit = 30 * 1024 * 1024;
    std::function<void()> release;              // default: malloc_trim(0)
    std::function<std::size_t()> resident;      // default: RSS from /proc/self/statm
  };

  MemLimiter();
  explicit MemLimiter(Options o);
  ~MemLimiter();

  // Counted: the first start of overlapping batches begins the watch. Does nothing once
  // shut down.
  void start();
  // Counted: the last stop ends the watch (releasing once more) and waits for it.
  void stop();
  // Ends a running watch and refuses later starts.
  void shut_down();

  bool running() const;

  // Stops on destruction: a batch releases its hold however it ends.
  class Hold {
   public:
    explicit Hold(MemLimiter& m) : m_(&m) { m_->start(); }
    ~Hold() { m_->stop(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MemLimiter* m_;
  };

 private:
  struct Watch;
  void end(std::unique_lock<std::mutex>& lock);

  Options options_;
  mutable std::mutex mu_;
  int refs_ = 0;
  bool shut_ = false;
  std::shared_ptr<Watch> watch_;
};

// Resident set size of this process in bytes; 0 when unknown.
std::size_t resident_bytes();

}  // namespace zarvex::speedy
