// Delay measurement: one timed HTTP HEAD request, through a proxy or straight.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/pkg/result/result.hpp"

namespace zarvex::client {

// A timeout of zero or less means this many seconds.
inline constexpr std::int64_t kDefaultDelayTimeoutSeconds = 10;
// Every measurement ends within this: a caller's timeout is brought into 1 to 60 s, so none
// can hold a measuring slot for longer.
inline constexpr std::int64_t kLongestDelayTimeoutSeconds = 60;

// The timeout a measurement uses for the one a caller asked: the default for zero or less,
// and at most kLongestDelayTimeoutSeconds.
std::int64_t delay_timeout_seconds(std::int64_t asked);

// One-shot HTTP client settings: every request opens a new connection.
struct HttpClient {
  std::int64_t timeout_seconds = kDefaultDelayTimeoutSeconds;  // whole request
  // "socks5://host:port": the proxy gets the target's host name, never a local lookup's
  // address. Empty: no proxy (the environment's proxy variables are not read either).
  std::string proxy;
};

// Blocking. Sends HEAD url (http or https only, redirects included) and gives the whole
// milliseconds until a response of any status; the body is not read. The timeout is taken
// through delay_timeout_seconds.
Result<std::int64_t> ping_http_request(const HttpClient& client, const std::string& url);

// Times ping_http_request on a fresh client, on the blocking pool. Callers hold one of the
// speed-test manager's slots while it runs (async::kBackgroundJobs, for which the pool keeps
// threads beside the tunnels' own look-ups).
boost::asio::awaitable<Result<std::int64_t>> measure_delay(std::int64_t timeout_seconds,
                                                           std::string url,
                                                           std::string proxy_url);

}  // namespace zarvex::client
