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

// One-shot HTTP client settings: every request opens a new connection.
struct HttpClient {
  std::int64_t timeout_seconds = kDefaultDelayTimeoutSeconds;  // whole request
  // "socks5://host:port": the proxy gets the target's host name, never a local lookup's
  // address. Empty: no proxy (the environment's proxy variables are not read either).
  std::string proxy;
};

// Blocking. Sends HEAD url (http or https only, redirects included) and gives the whole
// milliseconds until a response of any status; the body is not read.
Result<std::int64_t> ping_http_request(const HttpClient& client, const std::string& url);

// Times ping_http_request on a fresh client. The blocking part runs on a thread of its own,
// not the shared blocking pool: a batch holds one request per node for up to the timeout,
// and the tunnels it measures need that pool for their own name lookups.
boost::asio::awaitable<Result<std::int64_t>> measure_delay(std::int64_t timeout_seconds,
                                                           std::string url,
                                                           std::string proxy_url);

}  // namespace zarvex::client
