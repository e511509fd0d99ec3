// Looks up the node's host name over DNS-over-HTTPS (JSON form) rather than the system's
// resolver, keeps each answer for a few seconds, and turns a node address into the list of
// addresses to dial, IPv4 first. Safe for concurrent use by all of a tunnel client's tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/internal/doh/dns_json.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::doh {

class HttpClient;

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // JSON query endpoints; a request that gets no HTTP answer moves on to the next one.
    std::vector<std::string> endpoints;
    std::chrono::milliseconds request_timeout{5000};  // whole request
    std::chrono::milliseconds connect_timeout{5000};  // TCP and TLS handshake
    std::chrono::seconds idle_timeout{30};            // an idle connection is kept this long
    std::size_t max_idle = 10;                        // connections kept for reuse
    std::chrono::milliseconds cache_ttl{5000};        // an entry this old is still fresh
    std::function<Clock::time_point()> clock = Clock::now;
  };
  // The endpoints from the build settings and the timings above.
  static Options default_options();

  explicit Resolver(Options options = default_options());
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // "host:port" (or a bare host) to dialable addresses: an IP host as given, a name through
  // resolve_host, IPv4 first, each joined with the port. Failures come back unchanged.
  boost::asio::awaitable<Result<std::vector<std::string>>> resolve_addr_all(std::string address);
  // A's answers then AAAA's, from the cache when fresh.
  boost::asio::awaitable<Result<std::vector<std::string>>> resolve_host(std::string host);
  // One query for "A" or "AAAA".
  boost::asio::awaitable<Result<std::vector<std::string>>> resolve(std::string host,
                                                                   std::string type);

  std::optional<std::vector<std::string>> get_from_cache(const std::string& host) const;
  void put_to_cache(const std::string& host, const std::vector<std::string>& ips);

 private:
  struct CacheEntry {
    std::vector<std::string> ips;
    Clock::time_point timestamp;
  };

  Options options_;
  std::shared_ptr<HttpClient> client_;  // shared with lookups still on the blocking pool
  std::map<std::string, CacheEntry, std::less<>> cache_;
  mutable std::shared_mutex cache_mu_;
};

}  // namespace zarvex::doh
