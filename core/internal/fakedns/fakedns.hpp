// The fake DNS service: answers DNS queries for any name with an address from a reserved
// block, and turns those addresses back into names for the SOCKS5 side.
//
// Thread-safe. Start builds new pools, an empty mapper and a DNS server; Stop ends serving
// at once (no reply goes out after it returns), while pools and mappings stay in memory
// unconsulted until the next Start replaces them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/internal/client/socks5/fakedns_provider.hpp"
#include "core/internal/config/config.hpp"
#include "core/internal/fakedns/mapper.hpp"
#include "core/internal/fakedns/pool.hpp"
#include "core/pkg/logger/logger.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::fakedns {

class DNSServer;

inline constexpr std::size_t kDefaultCacheSize = 10000;
inline constexpr std::chrono::seconds kStatsInterval{30};

class FakeDNS : public socks5::FakeDNSProvider, public std::enable_shared_from_this<FakeDNS> {
 public:
  // The statistics task runs on a strand of executor; the DNS server reads its socket on a
  // strand of each serving executor (none given: of executor alone).
  static std::shared_ptr<FakeDNS> create(boost::asio::any_io_executor executor,
                                         config::FakeDNSConfig config, logger::LoggerPtr logger,
                                         std::shared_ptr<Statistics> stats,
                                         std::vector<boost::asio::any_io_executor> serving = {});
  ~FakeDNS() override;

  // listen_address: "host:port"; port 0 picks a free one (see dns_endpoint).
  Result<void> start(std::string_view listen_address);
  // Always succeeds; the socket closes on the server's strands right after.
  void stop();
  // After stop(): returns once the listening port is free again.
  boost::asio::awaitable<void> closed();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // FakeDNSProvider. Names may carry one trailing dot; get_domain returns names without it.
  std::optional<ip::address_v4> allocate(std::string_view name) override;
  std::optional<ip::address_v6> allocate_v6(std::string_view name) override;
  std::optional<std::string> get_domain(const ip::address& addr) override;
  bool is_fake_ip(const ip::address& addr) override;
  bool supports_ipv6() override { return supports_v6_.load(std::memory_order_acquire); }

  // The counters and pool figures under their text keys.
  nlohmann::json stats();
  // The statistics task's body: one DEBUG line.
  void log_stats();

  // Where the DNS server listens, once started.
  std::optional<boost::asio::ip::udp::endpoint> dns_endpoint();
  std::uint32_t ttl() const { return ttl_; }
  Statistics& counters() { return *stats_; }
  logger::Logger& log() { return *logger_; }

  FakeDNS(boost::asio::any_io_executor executor, config::FakeDNSConfig config,
          logger::LoggerPtr logger, std::shared_ptr<Statistics> stats,
          std::vector<boost::asio::any_io_executor> serving = {});

 private:
  struct Session;
  std::shared_ptr<Session> session();
  void start_stats_task(const std::shared_ptr<Session>& s);
  template <bool kV6>
  auto allocate_in(std::string_view name)
      -> std::optional<std::conditional_t<kV6, ip::address_v6, ip::address_v4>>;

  boost::asio::any_io_executor executor_;
  std::vector<boost::asio::any_io_executor> serving_;
  config::FakeDNSConfig config_;
  logger::LoggerPtr logger_;
  std::shared_ptr<Statistics> stats_;
  std::uint32_t ttl_;

  std::shared_mutex mu_;  // over session_; held exclusively by start and stop only
  std::shared_ptr<Session> session_;
  std::atomic<bool> running_{false};
  std::atomic<bool> supports_v6_{false};
};

}  // namespace zarvex::fakedns
