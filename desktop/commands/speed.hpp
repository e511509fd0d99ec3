// The speed-test commands: make sure the core's API answers, send one request to its speed
// routes and hand its reply back as it came (a refusal is a reply, not an error). Blocking.
#pragma once

#include <chrono>
#include <vector>

#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/records/records.hpp"
#include "desktop/settings.hpp"

namespace quorvane::commands {

// The connectivity check the core uses, where a speed test names no address.
inline constexpr std::string_view DEFAULT_TEST_URL = settings::kDefaultTestUrl;

// The commands as the table runs them, on the process's core supervisor.
records::Result<records::Json> speed_test(const platform::AppHandle* app,
                                          const records::SpeedTestParams& params);
records::Result<records::Json> speed_test_batch(const platform::AppHandle* app,
                                                const records::SpeedBatchParams& params);
records::Result<records::Json> speed_fastest(const platform::AppHandle* app);

// The same on a supervisor the caller brings: tests and the end-to-end probe.
namespace speed {
records::Result<records::Json> test(core_supervisor::Supervisor& core,
                                    const platform::AppHandle* app,
                                    const records::SpeedTestParams& params);
records::Result<records::Json> batch(core_supervisor::Supervisor& core,
                                     const platform::AppHandle* app,
                                     const records::SpeedBatchParams& params);
records::Result<records::Json> fastest(core_supervisor::Supervisor& core,
                                       const platform::AppHandle* app);
}  // namespace speed

// How long each request may take: the page's `timeout` (whole seconds), else the command's own;
// a batch adds its grace, saturating. Zero is no limit.
std::chrono::seconds speed_test_wait(const records::SpeedTestParams& params);
std::chrono::seconds speed_batch_wait(const records::SpeedBatchParams& params);

// The request bodies, keys in byte order.
records::Json speed_test_body(const records::SpeedTestParams& params);
records::Json speed_batch_body(const records::SpeedBatchParams& params);
std::vector<records::SpeedTestServer> to_speed_test_servers(
    const std::vector<records::SpeedTestParams>& servers);

}  // namespace quorvane::commands
