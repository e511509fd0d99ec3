// One tunnel client: a SOCKS5 server on the loopback address whose tunnelled connections go
// to one node over the configured transport, after the node handshake, ciphered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/internal/client/socks5/request.hpp"
#include "core/internal/config/config.hpp"
#include "core/internal/doh/resolver.hpp"
#include "core/internal/throttle/deferred_throttle.hpp"
#include "core/pkg/stream/connection.hpp"
#include "core/pkg/async/io_pool.hpp"
#include "core/pkg/logger/logger.hpp"

namespace zarvex::fakedns {
class FakeDNS;
}
namespace zarvex::routing {
class Router;
}

namespace zarvex::client {

namespace asio = boost::asio;

class TunnelDialer;

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct Options {
    // Pauses between dial attempts; tests record them instead of waiting.
    std::function<asio::awaitable<void>(Duration)> sleep;
    // The bound on opening one tunnel: dialling, the transport's set-up, the node handshake
    // and the target record together.
    Duration setup_limit = std::chrono::seconds(30);
    std::optional<doh::Resolver::Options> doh;
    // Lines of the client's logger; standard output when unset.
    logger::Logger::Sink log_sink;
    // The I/O threads: each accepted connection, with everything it opens, lives on one of
    // them, and the fake DNS server reads on all of them. None: each connection gets a strand
    // of `ex`.
    std::shared_ptr<async::IoPool> io_pool;
  };

  // New: never fails. The listener, start and stop run on `ex`.
  static std::shared_ptr<Client> create(asio::any_io_executor ex,
                                        std::shared_ptr<const config::Config> cfg,
                                        Options options);
  static std::shared_ptr<Client> create(asio::any_io_executor ex,
                                        std::shared_ptr<const config::Config> cfg);
  ~Client();

  asio::awaitable<Result<void>> start();
  // Closes the listener, stops fake DNS, waits for the accept task, and closes every
  // connection its exchanges hold: local applications', tunnels and direct targets.
  asio::awaitable<void> stop();

  bool running() const;
  // The SOCKS5 port actually bound (the configured one, or the system's choice for 0).
  int socks5_port() const;
  const config::Config& config() const { return *cfg_; }
  const std::shared_ptr<logger::Logger>& logger() const { return log_; }

  // Dials the node, performs the handshake and sends the target (TunnelDialer); gives the
  // ciphered, throttled tunnel. The transports are registered by start().
  asio::awaitable<Result<stream::ConnectionPtr>> handle_connect(const socks5::Request& r);

 private:
  struct State;
  Client(asio::any_io_executor ex, std::shared_ptr<const config::Config> cfg, Options options);
  Result<void> start_socks5_server();
  asio::awaitable<void> accept_connections(std::shared_ptr<State> st);

  asio::any_io_executor ex_;
  std::shared_ptr<const config::Config> cfg_;
  Options options_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<doh::Resolver> doh_;
  throttle::Throttles throttles_;
  std::shared_ptr<const TunnelDialer> dialer_;  // made by start()
  std::shared_ptr<fakedns::FakeDNS> fake_dns_;
  std::shared_ptr<State> state_;  // the listener and its accept task while running
  // Read by other threads (the ping route) while start or stop writes it; 0 when stopped.
  std::atomic<int> bound_port_{0};
};

}  // namespace zarvex::client
