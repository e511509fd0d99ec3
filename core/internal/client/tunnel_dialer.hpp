// Opens one tunnel to the node: the dial policy (the node's addresses in order, three
// attempts on each with growing pauses), the node handshake and the target record. What it
// gives is the ciphered, throttled stream the SOCKS5 side relays.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/internal/client/socks5/request.hpp"
#include "core/internal/config/config.hpp"
#include "core/internal/crypto/cipher.hpp"
#include "core/internal/doh/resolver.hpp"
#include "core/internal/throttle/deferred_throttle.hpp"
#include "core/pkg/stream/connection.hpp"
#include "core/internal/transport/factory.hpp"
#include "core/pkg/logger/logger.hpp"

namespace zarvex::client {

namespace asio = boost::asio;

class TunnelDialer {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // Waits between dial attempts; tests record them instead of waiting.
  using SleepFn = std::function<asio::awaitable<void>(Duration)>;

  struct Parts {
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<transport::Factory> transports;
    std::shared_ptr<doh::Resolver> resolver;
    throttle::Throttles throttles;
    logger::LoggerPtr log;
    SleepFn sleep;  // unset: a timer on the calling executor
    // One bound on opening a tunnel: dialling with its retries, the transport's own set-up,
    // the node handshake and the target record.
    Duration setup_limit = std::chrono::seconds(30);
  };
  explicit TunnelDialer(Parts parts);

  // Dials the node, performs the handshake and sends the target; every failure carries its
  // step's prefix ("连接服务器失败", "握手认证失败", "发送目标信息失败"). Runs on the calling
  // coroutine's executor, and so does the tunnel it gives.
  asio::awaitable<Result<stream::ConnectionPtr>> open_tunnel(const socks5::Request& r) const;

  // The node's addresses (DNS-over-HTTPS for a name), each tried up to three times, each
  // attempt within 30 s; no attempt and no pause goes past `until` (unset: the set-up limit
  // from now).
  asio::awaitable<Result<stream::ConnectionPtr>> connect_to_server(
      stream::TimePoint until = {}) const;
  // Sends the token and a fresh key in clear; gives the cipher of that key once the node
  // accepted it.
  asio::awaitable<Result<crypto::Cipher>> perform_handshake(stream::Connection& conn) const;
  asio::awaitable<Result<void>> send_target_info(stream::Connection& conn,
                                                 const socks5::Request& r,
                                                 const crypto::Cipher& cipher) const;

 private:
  asio::awaitable<void> pause(Duration d) const;

  Parts parts_;
};

}  // namespace zarvex::client
