#include "core/internal/client/socks5/handler.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "core/internal/client/socks5/address_codec.hpp"
#include "core/internal/client/socks5/exchange_summary.hpp"
#include "core/internal/client/socks5/udp_relay.hpp"
#include "core/pkg/net/address.hpp"
#include "core/pkg/stream/relay.hpp"
#include "core/pkg/stream/socket_connection.hpp"

// GCC 12 pairs the coroutine frames' class-specific operator delete with the wrong new in
// some frames and warns (GCC bug 109224); the frames are allocated and freed by Asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvex::socks5 {

namespace asio = boost::asio;
using stream::ConnectionPtr;

namespace {

// Closes a connection when the exchange leaves its scope, on every path, and holds it among
// the live connections meanwhile.
class CloseOnExit {
 public:
  CloseOnExit(ConnectionPtr c, LiveConnections* live)
      : c_(std::move(c)), held_(live ? live->add(c_) : LiveConnections::Entry()) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { c_->close(); }

 private:
  ConnectionPtr c_;
  LiveConnections::Entry held_;
};

// Reads one message with exact reads of what the parser asks for, never past its end.
template <typename T, typename Parse>
asio::awaitable<Result<T>> read_message(stream::Connection& conn, std::vector<std::uint8_t>& buf,
                                        Parse parse) {
  buf.clear();
  for (;;) {
    auto r = parse(std::span<const std::uint8_t>(buf));
    if (!r) co_return fail(r.error());
    if (r->value) co_return std::move(*r->value);
    std::size_t have = buf.size();
    buf.resize(r->size);
    if (auto rr = co_await stream::read_exact(conn, std::span(buf).subspan(have)); !rr)
      co_return fail(rr.error());
  }
}

asio::awaitable<Result<std::size_t>> send_reply(stream::Connection& conn, std::uint8_t rep,
                                                const Request& r) {
  auto bytes = encode_reply(rep, r);
  co_return co_await conn.write(bytes);
}

}  // namespace

Handler::Handler(ConnectFn on_connect, RouteFn route, bool enable_udp)
    : on_connect_(std::move(on_connect)), route_(std::move(route)), enable_udp_(enable_udp) {}

asio::awaitable<Result<void>> Handler::handle(ConnectionPtr client) const {
  ExchangeSummary summary(log_ && log_->enabled(logger::Level::debug));
  // One executor for the whole exchange: the client, the tunnel or target, the relay.
  auto result =
      co_await asio::co_spawn(client->executor(), serve(client, summary), asio::use_awaitable);
  if (summary.wanted()) log_->debug("{}", summary.line(result));
  co_return result;
}

asio::awaitable<Result<void>> Handler::serve(ConnectionPtr client,
                                             ExchangeSummary& summary) const {
  CloseOnExit close_client(client, live_.get());
  std::vector<std::uint8_t> buf;

  auto greeting = co_await read_message<Greeting>(*client, buf, parse_greeting);
  if (!greeting) co_return fail(greeting.error().wrap("认证失败"));
  // After a refusal the exchange still reads a request: a client may send one anyway.
  auto choice =
      encode_method_choice(greeting->offers_no_auth ? kMethodNoAuth : kMethodNoAcceptable);
  if (auto w = co_await client->write(choice); !w) co_return fail(w.error().wrap("认证失败"));

  auto read = co_await read_message<Request>(*client, buf, parse_request);
  if (!read) co_return fail(read.error().wrap("请求处理失败"));
  Request request = std::move(*read);
  if (auto ok = check_target(request); !ok) {
    co_await send_reply(*client, kRepGeneralFailure, request);
    co_return fail(ok.error().wrap("请求处理失败"));
  }
  reverse_fake_address(request);
  summary.requested(request);

  if (request.command == kCmdUDPAssociate) {
    if (!enable_udp_) {
      co_await send_reply(*client, kRepGeneralFailure, request);
      co_return fail("UDP 功能未启用", ErrorKind::refused);
    }
    co_return co_await handle_udp_associate(client, request, summary);
  }

  auto action = route_ ? co_await route_(request.address) : routing::Action::proxy;
  summary.routed(action);
  if (action == routing::Action::block) {
    co_await send_reply(*client, kRepGeneralFailure, request);
    co_return fail(fmt::format("连接被阻断: {}", request.address), ErrorKind::refused);
  }
  if (action == routing::Action::direct)
    co_return co_await handle_direct_connection(client, request, summary);

  auto tunnel = co_await on_connect_(request);
  if (!tunnel) {
    co_await send_reply(*client, kRepGeneralFailure, request);
    co_return fail(tunnel.error().wrap("连接目标失败"));
  }
  CloseOnExit close_tunnel(*tunnel, live_.get());
  summary.tunnelled(**tunnel);
  if (auto w = co_await send_reply(*client, kRepSucceeded, request); !w)
    co_return fail(w.error().wrap("发送响应失败"));
  // The node protocol has no half-close: the client's end is not passed to the tunnel.
  co_return co_await stream::relay(client, *tunnel,
                                   {.target_takes_end = false,
                                    .idle_after_client_end = kIdleAfterLocalEnd,
                                    .report = summary.relay_report()});
}

void Handler::reverse_fake_address(Request& r) const {
  if (!fake_dns_ || (r.address_type != kAtypIPv4 && r.address_type != kAtypIPv6)) return;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(r.address, ec);
  if (ec || !fake_dns_->is_fake_ip(addr)) return;
  // A fake address whose mapping is gone goes on as an address.
  if (auto name = fake_dns_->get_domain(addr)) {
    r.address = std::move(*name);
    r.address_type = kAtypDomain;
  }
}

asio::awaitable<Result<void>> Handler::handle_direct_connection(
    ConnectionPtr client, const Request& r, ExchangeSummary& summary) const {
  // No time-out of its own: the system's connect time-out applies.
  auto socket = co_await stream::dial_tcp(
      client->executor(), net::join_host_port(r.address, r.port), stream::TimePoint{});
  if (!socket) {
    co_await send_reply(*client, kRepGeneralFailure, r);
    co_return fail(socket.error().wrap("直连目标失败"));
  }
  auto target = std::make_shared<stream::SocketConnection>(std::move(*socket));
  CloseOnExit close_target(target, live_.get());
  if (auto w = co_await send_reply(*client, kRepSucceeded, r); !w)
    co_return fail(w.error().wrap("发送响应失败"));
  co_return co_await stream::relay(client, target, {.report = summary.relay_report()});
}

asio::awaitable<Result<void>> Handler::handle_udp_associate(ConnectionPtr client,
                                                            const Request& r,
                                                            ExchangeSummary& summary) const {
  summary.routed(routing::Action::proxy);  // an association always goes through the node
  auto tunnel = co_await on_connect_(r);
  if (!tunnel) {
    co_await send_reply(*client, kRepGeneralFailure, r);
    co_return fail(tunnel.error().wrap("连接服务器失败"));
  }
  // Also when the relay fails to start: the tunnel must not outlive the exchange.
  CloseOnExit close_tunnel(*tunnel, live_.get());
  summary.tunnelled(**tunnel);

  // Datagrams only from the control connection's address, and from the address and port the
  // request named.
  UDPRelay::Association association;
  boost::system::error_code ec;
  if (auto peer = net::split_host_port(client->remote_addr()))
    association.client = asio::ip::make_address(peer->host, ec);
  association.requested_address = asio::ip::make_address(r.address, ec);
  association.requested_port = r.port;
  auto relay = std::make_shared<UDPRelay>(*tunnel, std::move(association));
  if (fake_dns_) relay->set_fake_dns(fake_dns_);
  auto local = relay->start("127.0.0.1:0");
  if (!local) {
    co_await send_reply(*client, kRepGeneralFailure, r);
    co_return fail(local.error().wrap("启动 UDP 中继失败"));
  }
  struct CloseRelay {
    std::shared_ptr<UDPRelay> relay;
    ~CloseRelay() { relay->close(); }
  } close_relay{relay};

  auto reply = encode_udp_reply(local->address().to_string(), local->port());
  if (auto w = co_await client->write(reply); !w)
    co_return fail(w.error().wrap("发送 UDP 响应失败"));

  // The association lives as long as its control connection; what arrives on it is dropped.
  std::array<std::uint8_t, 512> sink;
  for (;;) {
    auto got = co_await client->read(sink);
    if (!got) {
      summary.association_ended(got.error(), relay->bytes_to_node(), relay->bytes_from_node());
      co_return Result<void>{};
    }
  }
}

}  // namespace zarvex::socks5
