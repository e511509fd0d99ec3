// Endpoint discovery: the backend's addresses from a DNS-over-HTTPS TXT record, a health probe
// of every address and IP in parallel, and the fastest healthy pair made the server of both
// process-wide clients. Blocking; call from a worker thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/records.hpp"
#include "desktop/src/sealed_body.hpp"

namespace quorvane::backend {

inline constexpr std::chrono::milliseconds kProbeLimit{3000};

// The TXT data as the resolver gives it, unquoted and its chunks joined.
std::string join_txt_chunks(std::string_view data);

// The resolver's reply body to the listed items: the DoH JSON, its first answer's TXT data,
// Base64, the JSON list. Errors are the command's texts ("DoH响应中没有Answer", ...).
Result<std::vector<records::DomainItem>> read_discovery_answer(std::string_view body);

// Only a result read from the list's JSON, or "解析域名配置失败: " and the reader's text.
Result<std::vector<records::DomainItem>> format_discovery_error(
    Result<std::vector<records::DomainItem>> items);

// GET address (trailing slashes removed) + "/health" with its host pinned to ip; healthy when
// the reply is 200 with `message` "ok". Never fails: failures are unsuccessful results.
records::SpeedTestResult probe_api_endpoint(std::string address, std::string ip,
                                            std::chrono::milliseconds limit);

// The command fetch_domain_items_and_speedtest: the DomainSpeedTestResponse as JSON, or the
// first failure's text. resolver_base is the resolver's https origin (without "/resolve").
Result<records::Json> discover_api_endpoints(std::string_view domain,
                                             std::string_view resolver_base);
Result<records::Json> discover_api_endpoints(std::string_view domain);

}  // namespace quorvane::backend
