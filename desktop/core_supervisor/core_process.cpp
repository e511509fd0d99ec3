#include "desktop/core_supervisor/core_process.hpp"

#include "desktop/platform/process.hpp"

namespace quorvane::core_supervisor {

records::Result<CoreChild> CoreChild::start(const std::string& program,
                                            const std::vector<std::string>& args) {
  auto pid = platform::start_detached(program, args);
  if (!pid) return records::fail(std::move(pid).error());
  return CoreChild(*pid);
}

CoreChild& CoreChild::operator=(CoreChild&& other) noexcept {
  pid_ = other.pid_;
  other.pid_ = -1;
  return *this;
}

records::Result<void> CoreChild::kill() {
  if (pid_ <= 0) return records::fail("no process");
  return platform::kill_process(pid_);
}

records::Result<void> CoreChild::wait() {
  if (pid_ <= 0) return records::fail("no process");
  if (auto reaped = platform::wait_process(pid_); !reaped) return reaped;
  pid_ = -1;
  return {};
}

}  // namespace quorvane::core_supervisor
