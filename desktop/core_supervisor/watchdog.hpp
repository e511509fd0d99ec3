// The watchdog on the core while a tunnel runs: it notices the core's end at once (the process
// handle turns readable) and a hang (a health check every interval; only several failures in a
// row count), and reports each watch's loss once, on its own thread. After each health check
// that passed it may also ask whether the tunnel still reaches its node, and reports each change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/platform/process.hpp"

namespace quorvane::core_supervisor {

struct WatchdogOptions {
  std::chrono::milliseconds interval{3000};  // between health checks
  int failures_in_a_row = 3;                 // that make a hang
};

enum class CoreLoss { exited, hung };

class CoreWatchdog {
 public:
  using HealthCheck = std::function<bool()>;
  // Called on the watchdog's thread with the number of the watch that was lost. It may wait
  // for locks of its caller's; the watch is over before it is called.
  using LossHandler = std::function<void(std::uint64_t watch, CoreLoss loss)>;
  // Whether the tunnel reaches its node: none when it does, else why not.
  using NodeCheck = std::function<std::optional<std::string>()>;
  // Called on the watchdog's thread when the node check's outcome changes (a watch starts with
  // the node answering: the connect has just seen it answer).
  using NodeHandler = std::function<void(std::uint64_t watch, std::optional<std::string> fault)>;

  CoreWatchdog(HealthCheck healthy, LossHandler on_loss, WatchdogOptions options = {},
               NodeCheck node_check = {}, NodeHandler on_node = {});
  // Joins the thread: no loss handler may be left waiting on what the destroyer holds.
  ~CoreWatchdog();
  CoreWatchdog(const CoreWatchdog&) = delete;
  CoreWatchdog& operator=(const CoreWatchdog&) = delete;

  // Watches the process that `handle` names (a pidfd; where there is none, the child `pid` is
  // polled) in place of any earlier watch; returns the new watch's number.
  std::uint64_t watch(platform::UniqueFd handle, pid_t pid);
  // Ends the current watch, if any. A loss already on its way to the handler still arrives.
  void unwatch();
  // The number of the current watch, if any.
  std::optional<std::uint64_t> watching() const;

 private:
  struct Target {
    std::uint64_t id = 0;
    std::shared_ptr<const platform::UniqueFd> handle;
    pid_t pid = -1;
  };
  enum class Wake { ended, interval, changed };

  void run();
  Wake wait(const Target& target);
  void nudge();

  HealthCheck healthy_;
  LossHandler on_loss_;
  NodeCheck node_check_;
  NodeHandler on_node_;
  WatchdogOptions options_;
  platform::UniqueFd wake_;  // an eventfd: the thread's poll wakes when the watch changes
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Target> target_;
  std::uint64_t next_id_ = 1;
  bool shutdown_ = false;
  std::thread thread_;
};

// "exited" or "hung", for log lines.
std::string_view to_string(CoreLoss loss);

}  // namespace quorvane::core_supervisor
