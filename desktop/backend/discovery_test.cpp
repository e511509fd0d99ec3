// The probes' fan-out: every target probed, in list order, never more than the cap at once.
#include "desktop/backend/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvane::backend {
namespace {

using namespace std::chrono_literals;

TEST(ProbeAll, ThreeTimesTheCapAllProbedInOrderNeverMoreThanTheCapAtOnce) {
  constexpr std::size_t kTargets = 3 * kProbesAtOnce;
  constexpr std::size_t kThrows = 5;  // a probe that ends abnormally gives no result
  std::vector<ProbeTarget> targets;
  for (std::size_t i = 0; i < kTargets; ++i) targets.push_back({std::to_string(i), "127.0.0.1"});

  std::mutex mu;
  std::condition_variable changed;
  std::size_t running = 0, most = 0;
  auto probe = [&](const ProbeTarget& t) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      changed.notify_all();
      // Held until the cap was reached once, so a fan-out that never gets there shows.
      changed.wait_for(lock, 5s, [&] { return most >= kProbesAtOnce; });
    }
    std::this_thread::sleep_for(2ms);
    {
      std::lock_guard lock(mu);
      --running;
    }
    if (t.address == std::to_string(kThrows)) throw std::runtime_error("probe broke");
    // Later targets finish sooner: the order of the results is the list's, not the finish's.
    return records::SpeedTestResult{t.address, t.ip,
                                     static_cast<std::int64_t>(kTargets - std::stoul(t.address)),
                                     true, std::nullopt};
  };

  const auto results = probe_all(targets, probe, kProbesAtOnce);
  EXPECT_EQ(most, kProbesAtOnce);
  ASSERT_EQ(results.size(), kTargets - 1);
  for (std::size_t i = 0, at = 0; i < kTargets; ++i) {
    if (i == kThrows) continue;
    EXPECT_EQ(results[at++].address, std::to_string(i));
  }
}

TEST(ProbeAll, NoTargetsNoProbes) {
  EXPECT_TRUE(probe_all({}, [](const ProbeTarget&) -> records::SpeedTestResult {
                throw std::logic_error("no target to probe");
              }, kProbesAtOnce).empty());
}

}  // namespace
}  // namespace quorvane::backend
