// The speed-test commands: make sure the core's API answers, send one request to its speed
// routes and hand its reply back as it came (a refusal is a reply, not an error). Blocking.
#pragma once

#include <vector>

#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/records/records.hpp"
#include "desktop/settings.hpp"

namespace quorvane::commands {

// The connectivity check the core uses, where a speed test names no address.
inline constexpr std::string_view DEFAULT_TEST_URL = settings::kDefaultTestUrl;

records::Result<records::Json> speed_test(core_supervisor::Supervisor& manager,
                                          const core_supervisor::AppHandle* app,
                                          const records::SpeedTestParams& params);
records::Result<records::Json> speed_test_batch(core_supervisor::Supervisor& manager,
                                                const core_supervisor::AppHandle* app,
                                                const records::SpeedBatchParams& params);
records::Result<records::Json> speed_fastest(core_supervisor::Supervisor& manager,
                                             const core_supervisor::AppHandle* app);

// The request bodies, keys in byte order.
records::Json speed_test_body(const records::SpeedTestParams& params);
records::Json speed_batch_body(const records::SpeedBatchParams& params);
std::vector<records::SpeedTestServer> to_speed_test_servers(
    const std::vector<records::SpeedTestParams>& servers);

}  // namespace quorvane::commands
