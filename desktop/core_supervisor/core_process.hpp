// The proxy core as our child: started hidden (no terminal, output to the null device) and held
// so the next restart can end it. Blocking: call from the blocking pool.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/process.hpp"
#include "desktop/records/result.hpp"

namespace quorvane::core_supervisor {

class CoreChild {
 public:
  // Starts `program` with `args`; the error is the system's text.
  static records::Result<CoreChild> start(const std::string& program,
                                          const std::vector<std::string>& args);

  CoreChild(CoreChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), handle_(std::move(other.handle_)) {}
  CoreChild& operator=(CoreChild&& other) noexcept;
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;
  // Dropping a handle leaves the process running: the core outlives the client.
  ~CoreChild() = default;

  pid_t pid() const { return pid_; }
  // Names this very process until it is reaped (a pidfd; empty where the kernel has none):
  // readable once the process has ended.
  const platform::UniqueFd& handle() const { return handle_; }
  records::Result<void> kill();
  // Waits, without limit, until the process has ended and reaps it.
  records::Result<void> wait();

 private:
  CoreChild(pid_t pid, platform::UniqueFd handle) : pid_(pid), handle_(std::move(handle)) {}
  pid_t pid_ = -1;
  platform::UniqueFd handle_;
};

}  // namespace quorvane::core_supervisor
