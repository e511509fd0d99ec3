/*
 * Runs one thread that guards a single process at a time and sorts its loss into ended or hung.
 * watch() and unwatch() change the target under the mutex and then nudge the thread, which sleeps
 * on the condition variable while there is no target and in poll() while there is one. In each
 * round run() copies the target, waits on the copy and calls the callbacks, all without the lock.
 * The watch's number ties a late result to its target, so a stale loss is dropped.
 */
#include "desktop/core_supervisor/watchdog.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quorvane::core_supervisor {
namespace {

using Clock = std::chrono::steady_clock;

// Without a process handle, how often the child is looked at.
constexpr std::chrono::milliseconds kChildPoll{100};

// Whether our child `pid` has ended, leaving it for its owner to reap.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // reaped already, or not ours to see
  }
  // WNOHANG also succeeds while the child still runs, and then si_pid keeps the zero it was
  // initialised with.
  return info.si_pid != 0;
}

}  // namespace

std::string_view to_string(CoreLoss loss) {
  return loss == CoreLoss::exited ? "exited" : "hung";
}

CoreWatchdog::CoreWatchdog(HealthCheck healthy, LossHandler on_loss, WatchdogOptions options,
                           NodeCheck node_check, NodeHandler on_node)
    : healthy_(std::move(healthy)),
      on_loss_(std::move(on_loss)),
      node_check_(std::move(node_check)),
      on_node_(std::move(on_node)),
      options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

CoreWatchdog::~CoreWatchdog() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  nudge();
  thread_.join();
}

std::uint64_t CoreWatchdog::watch(platform::UniqueFd handle, pid_t pid) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // The thread polls its own copy of the target, so the shared handle keeps the descriptor open,
    // and its number from being reused, until that poll is over.
    target_ = Target{id, std::make_shared<const platform::UniqueFd>(std::move(handle)), pid};
  }
  nudge();
  return id;
}

void CoreWatchdog::unwatch() {
  {
    std::lock_guard lock(mutex_);
    target_.reset();
  }
  nudge();
}

std::optional<std::uint64_t> CoreWatchdog::watching() const {
  std::lock_guard lock(mutex_);
  if (!target_) return std::nullopt;
  return target_->id;
}

void CoreWatchdog::nudge() {
  changed_.notify_all();
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

CoreWatchdog::Wake CoreWatchdog::wait(const Target& target) {
  const auto deadline = Clock::now() + options_.interval;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wake::interval;
    const bool by_handle = target.handle && *target.handle;
    std::array<pollfd, 2> fds{pollfd{wake_.get(), POLLIN, 0},
                              pollfd{by_handle ? target.handle->get() : -1, POLLIN, 0}};
    const auto step = by_handle ? left : std::min(left, kChildPoll);
    // The cast drops the fraction: 2.7 ms left becomes 2, so one is added lest poll() return just
    // before the deadline.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(step.count()) + 1);
    if (n < 0 && errno != EINTR) return Wake::interval;
    if (fds[0].revents != 0) {
      std::uint64_t drained = 0;
      (void)!::read(wake_.get(), &drained, sizeof drained);
      return Wake::changed;
    }
    if (by_handle ? fds[1].revents != 0 : child_ended(target.pid)) return Wake::ended;
  }
}

void CoreWatchdog::run() {
  std::uint64_t current = 0;
  int failures = 0;
  bool node_answering = true;
  for (;;) {
    Target target;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return shutdown_ || target_.has_value(); });
      if (shutdown_) return;
      target = *target_;
    }
    if (target.id != current) {
      current = target.id;
      failures = 0;
      node_answering = true;
    }
    const Wake wake = wait(target);
    // A nudge sent before this wait began ends it too; the next round then finds the same number,
    // keeps the failure count and starts a fresh interval.
    if (wake == Wake::changed) continue;
    std::optional<CoreLoss> loss;
    if (wake == Wake::ended) {
      loss = CoreLoss::exited;
    } else if (healthy_()) {
      failures = 0;
      if (node_check_) {
        auto fault = node_check_();
        // Equal only on a change: a fault while the node was answering, or none while it was not.
        if (fault.has_value() == node_answering) {
          node_answering = !fault;
          if (on_node_ && watching() == target.id) on_node_(target.id, std::move(fault));
        }
      }
    } else if (++failures >= options_.failures_in_a_row) {
      loss = CoreLoss::hung;
    }
    if (!loss) continue;
    {
      std::lock_guard lock(mutex_);
      // Checked and cleared under one lock, so an unwatch() either comes first and silences the
      // loss or finds nothing left to end.
      if (!target_ || target_->id != target.id) continue;  // unwatched meanwhile
      target_.reset();
    }
    on_loss_(target.id, *loss);
  }
}

}  // namespace quorvane::core_supervisor
