// Endpoint discovery: the backend's addresses from a DNS-over-HTTPS TXT record, a health probe
// of every address and IP in parallel, and the fastest healthy pair made the server of both
// process-wide clients. Blocking; call from a worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend/discovery_answer.hpp"
#include "desktop/backend/sealed_body.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::backend {

inline constexpr std::chrono::milliseconds kProbeLimit{3000};
// Probes running at once. The list comes from outside: a thread for each entry would let a
// long one exhaust the process. A list of up to this many pairs is still probed all at once,
// so discovery takes about the slowest probe; a longer one takes a round per this many.
inline constexpr std::size_t kProbesAtOnce = 16;

// One listed address with one of its IPs.
struct ProbeTarget {
  std::string address;
  std::string ip;
};
using Probe = std::function<records::SpeedTestResult(const ProbeTarget&)>;

// Runs probe for every target, at most at_once at a time, on the calling thread and the
// blocking pool; the results in target order. A probe that throws gives no result.
std::vector<records::SpeedTestResult> probe_all(std::vector<ProbeTarget> targets,
                                                const Probe& probe, std::size_t at_once);

// GET address (trailing slashes removed) + "/health" with its host pinned to ip; healthy when
// the reply is 200 with `message` "ok". Never fails: failures are unsuccessful results.
records::SpeedTestResult probe_api_endpoint(std::string address, std::string ip,
                                            std::chrono::milliseconds limit);

// The DomainSpeedTestResponse as JSON, or the first failure's text. resolver_base is the
// resolver's https origin (without "/resolve").
Result<records::Json> discover_api_endpoints(std::string_view domain,
                                             std::string_view resolver_base);

}  // namespace quorvane::backend
