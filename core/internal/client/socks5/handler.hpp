// The SOCKS5 server side of one local application's connection: negotiation (no
// authentication only), the request, fake-address reversal, the routing decision, then a
// refusal, a direct connection, a tunnel through the node, or a UDP association.
#pragma once

#include <functional>
#include <string>

#include <chrono>
#include <memory>

#include "core/internal/client/socks5/fakedns_provider.hpp"
#include "core/internal/client/socks5/live_connections.hpp"
#include "core/internal/client/socks5/request.hpp"
#include "core/internal/routing/action.hpp"
#include "core/pkg/logger/logger.hpp"
#include "core/pkg/stream/connection.hpp"

namespace zarvex::socks5 {

class ExchangeSummary;

class Handler {
 public:
  // Opens a tunnel through the node for the request (after fake-address reversal). For
  // command 3 the stream carries framed datagrams. The connection it returns must live on the
  // executor the callback runs on (the client connection's).
  using ConnectFn =
      std::function<boost::asio::awaitable<Result<stream::ConnectionPtr>>(const Request&)>;
  // The router's action for a target address (no port). Null: everything goes through the
  // tunnel.
  using RouteFn = std::function<boost::asio::awaitable<routing::Action>(std::string)>;

  Handler(ConnectFn on_connect, RouteFn route, bool enable_udp);

  // Only when the fake DNS service runs; set before the first connection is handled.
  void set_fake_dns(FakeDNSProviderPtr provider) { fake_dns_ = std::move(provider); }
  // Where every connection an exchange opens is held while it lives, so the owner can end
  // them all; set before the first connection is handled.
  void set_live_connections(std::shared_ptr<LiveConnections> live) { live_ = std::move(live); }
  // Where each exchange's summary line goes, at DEBUG, when it ends; set before the first
  // connection is handled.
  void set_log(logger::LoggerPtr log) { log_ = std::move(log); }

  // Serves one client connection to its end and closes it (and whatever it opened) on every
  // path. Runs on the client connection's executor whatever the caller's is. Returns the
  // failure the caller logs as "处理连接失败: {}".
  boost::asio::awaitable<Result<void>> handle(stream::ConnectionPtr client) const;

 private:
  boost::asio::awaitable<Result<void>> serve(stream::ConnectionPtr client,
                                             ExchangeSummary& summary) const;
  void reverse_fake_address(Request& r) const;
  boost::asio::awaitable<Result<void>> handle_udp_associate(stream::ConnectionPtr client,
                                                            const Request& r,
                                                            ExchangeSummary& summary) const;
  boost::asio::awaitable<Result<void>> handle_direct_connection(stream::ConnectionPtr client,
                                                                const Request& r,
                                                                ExchangeSummary& summary) const;

  ConnectFn on_connect_;
  RouteFn route_;
  bool enable_udp_;
  FakeDNSProviderPtr fake_dns_;
  std::shared_ptr<LiveConnections> live_;
  logger::LoggerPtr log_;
};

// A tunnel cannot pass on the end of the local side: once that side has ended, the node
// gets this long without a byte before the exchange ends. An answer still flowing keeps it.
inline constexpr std::chrono::seconds kIdleAfterLocalEnd{5};

}  // namespace zarvex::socks5
