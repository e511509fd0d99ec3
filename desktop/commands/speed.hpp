// The speed-test commands: make sure the core's API answers, send one request to its speed
// routes and hand its reply back as it came (a refusal is a reply, not an error). Blocking.
#pragma once

#include <vector>

#include "desktop/records/records.hpp"
#include "desktop/core_supervisor/supervisor.hpp"

namespace quorvane::vpn {

Result<Json> speed_test(VpnManager& manager, const AppHandle* app,
                        const records::SpeedTestParams& params);
Result<Json> speed_test_batch(VpnManager& manager, const AppHandle* app,
                              const records::SpeedBatchParams& params);
Result<Json> speed_fastest(VpnManager& manager, const AppHandle* app);

// The request bodies, keys in byte order.
Json speed_test_body(const records::SpeedTestParams& params);
Json speed_batch_body(const records::SpeedBatchParams& params);
std::vector<records::SpeedTestServer> to_speed_test_servers(
    const std::vector<records::SpeedTestParams>& servers);

}  // namespace quorvane::vpn
