/*
 * Carries UDP datagrams between one local application and a tunnel to the node, with one coroutine
 * for each direction. Upstream, a datagram passes the sender check, is parsed, and is then either
 * answered locally as DNS or framed into the tunnel; downstream, each frame is unpacked and sent
 * to the recorded sender. Both coroutines run on the tunnel's executor and share the socket, the
 * sender and the error callback without a lock. The relay must be owned by a shared_ptr before it
 * is started or closed, since the work it queues holds a reference to it. A bad packet costs only
 * itself, while a failed read ends that direction.
 */
#include "core/internal/client/socks5/udp_relay.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <vector>

#include "core/internal/client/socks5/local_dns.hpp"
#include "core/internal/transport/frame.hpp"
#include "core/pkg/stream/socket_connection.hpp"
#include "core/pkg/net/address.hpp"
#include "core/pkg/net/peer_owner.hpp"

namespace zarvex::socks5 {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::uint16_t kDNSPort = 53;
// Hands the error code back as a value, so a failed socket operation is handled in the loop and
// does not throw out of the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Takes a literal IP address only; a host name is refused because nothing is resolved here.
Result<udp::endpoint> parse_listen_address(std::string_view text) {
  auto hp = net::split_host_port(text);
  if (!hp) return fail(fmt::format("address {}: missing port in address", text));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return fail(fmt::format("address {}: not an IP address", text));
  unsigned port = 0;
  auto [end, err] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The whole port text must be digits: "80x" stops before the end and "70000" exceeds 65535, so
  // both are refused. Port 0 passes and lets the system choose a port at bind.
  if (err != std::errc{} || end != hp->port.data() + hp->port.size() || port > 65535)
    return fail(fmt::format("address {}: invalid port", text));
  return udp::endpoint(ip, static_cast<std::uint16_t>(port));
}

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<net::TcpEndpoint> table_endpoint(const udp::endpoint& ep) {
  return net::TcpEndpoint::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
}

}  // namespace

// The socket takes its executor from tunnel_, not from the parameter, which has been moved from by
// then. This relies on tunnel_ being declared before udp_.
UDPRelay::UDPRelay(stream::ConnectionPtr tunnel, Association association)
    : tunnel_(std::move(tunnel)),
      association_(std::move(association)),
      udp_(tunnel_->executor()) {}

// The running tasks hold a reference to the relay, so this runs only after both have ended or when
// they were never started. The error_code overload keeps the close from throwing.
UDPRelay::~UDPRelay() {
  boost::system::error_code ec;
  udp_.close(ec);
}

Result<udp::endpoint> UDPRelay::start(std::string_view listen_address) {
  auto ep = parse_listen_address(listen_address);
  if (!ep) return fail(ep.error().wrap("解析 UDP 地址失败"));
  boost::system::error_code ec;
  udp_.open(ep->protocol(), ec);
  // Close-on-exec keeps a program started from this process from inheriting the socket and holding
  // its port.
  if (!ec) {
    ::fcntl(udp_.native_handle(), F_SETFD, FD_CLOEXEC);
    udp_.bind(*ep, ec);
  }
  // Asks the socket for its address because a requested port 0 is replaced by a real one at bind;
  // accept_sender needs that real address too.
  if (!ec) local_ = udp_.local_endpoint(ec);
  if (ec) {
    udp_.close(ec);
    return fail(stream::error_from(ec).wrap("监听 UDP 失败"));
  }
  // Each task captures a shared_ptr to the relay, so the relay outlives its callers' references
  // until both reads have ended.
  asio::co_spawn(
      udp_.get_executor(), [self = shared_from_this()] { return self->handle_udp_packets(); },
      asio::detached);
  asio::co_spawn(
      udp_.get_executor(), [self = shared_from_this()] { return self->handle_tcp_packets(); },
      asio::detached);
  return local_;
}

void UDPRelay::close() {
  // The flag is set before the sockets close, so the read errors that the close causes in both
  // tasks are not reported. Later calls return here.
  if (closed_.exchange(true)) return;
  // The socket is not safe to use from several threads, so the closing is moved to the executor on
  // which the tasks run.
  asio::dispatch(udp_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->udp_.close(ec);
    self->tunnel_->close();
  });
}

void UDPRelay::report(const Error& e) const {
  if (on_error_) on_error_(e);
}

// The tests run only until a sender is recorded. A refused one leaves sender_ empty, so the right
// application can still be accepted afterwards.
bool UDPRelay::accept_sender(const udp::endpoint& sender) {
  if (sender_) return sender == *sender_;
  const auto from = plain(sender.address());
  if (from != plain(association_.client)) return false;
  const auto& named = association_.requested_address;
  if (!named.is_unspecified() && from != plain(named)) return false;
  if (association_.requested_port != 0 && sender.port() != association_.requested_port)
    return false;
  // Another user's program must neither use our tunnel nor hear its answers.
  auto them = table_endpoint(sender);
  auto us = table_endpoint(local_);
  if (!them || !us) return false;
  // An owner that cannot be determined counts as a refusal, the same as a different user.
  const auto owner = net::udp_socket_owner(*them, *us);
  if (!owner || *owner != ::geteuid()) return false;
  sender_ = sender;
  return true;
}

// Application to node: the only reader of the UDP socket and the only writer of the tunnel.
asio::awaitable<void> UDPRelay::handle_udp_packets() {
  // One buffer serves every datagram, since the parsed packet keeps its payload in a vector of its
  // own. A UDP payload cannot exceed this size, so none is cut short.
  std::vector<std::uint8_t> buf(kMaxPacketSize);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), sender, kAwait);
    if (ec) {
      if (!closed_) report(stream::error_from(ec).wrap("UDP 读取失败"));
      co_return;
    }
    if (!accept_sender(sender)) {
      if (on_error_) {
        report(Error(fmt::format("丢弃非本关联发送方的 UDP 数据报: {}",
                                 net::join_host_port(sender.address().to_string(), sender.port())),
                     ErrorKind::refused));
      }
      continue;
    }
    auto packet = parse_socks5_udp_request(std::span(buf.data(), n));
    if (!packet) {
      report(packet.error());
      continue;
    }
    // Without a provider, port 53 goes through the tunnel like any other port.
    if (packet->port == kDNSPort && fake_dns_) {
      co_await handle_local_dns(*packet, sender);
      continue;
    }
    // The destination goes out as the application gave it, a fake address included.
    auto frame = encode_udp_over_tcp_frame(*packet);
    if (!frame) {
      report(frame.error());
      continue;
    }
    // One write of length and packet: no other task writes the tunnel.
    if (auto w = co_await tunnel_->write_in_place(*frame); !w) {
      report(w.error());
    } else {
      to_node_ += packet->data.size();
    }
  }
}

// Node to application: the only reader of the tunnel.
asio::awaitable<void> UDPRelay::handle_tcp_packets() {
  std::vector<std::uint8_t> payload;
  payload.reserve(kMaxPacketSize);
  for (;;) {
    // A read failure or a frame over the limit ends the task.
    if (auto r = co_await transport::read_frame(*tunnel_, payload, kMaxPacketSize); !r) {
      if (!closed_) report(r.error());
      co_return;
    }
    // The frame has been read in full by now, so after a malformed packet the next read still
    // begins at a length.
    auto packet = parse_udp_over_tcp_packet(payload);
    if (!packet) {
      report(packet.error());
      continue;
    }
    auto datagram = encode_socks5_udp_response(*packet);
    if (!datagram) {
      report(datagram.error());
      continue;
    }
    // Only to the association's sender; before it has sent, there is no one to tell.
    if (sender_ && co_await send_to_client(*datagram, *sender_))
      from_node_ += packet->data.size();
  }
}

// Both references point into the caller's coroutine frame, which stays alive because the caller
// awaits this one.
asio::awaitable<void> UDPRelay::handle_local_dns(const UDPPacket& query,
                                                 const udp::endpoint& sender) {
  auto answer = answer_with_fake_addresses(query.data, *fake_dns_);
  if (!answer) {
    report(answer.error());
    co_return;
  }
  // From the server that was asked, to the asking application only.
  UDPPacket reply{kPacketTypeUDP, 0,          query.address_type,
                  query.address,  query.port, std::move(*answer)};
  auto datagram = encode_socks5_udp_response(reply);
  if (!datagram) {
    report(datagram.error());
    co_return;
  }
  // The result can be dropped because send_to_client reports a failure itself.
  co_await send_to_client(*datagram, sender);
}

// The bytes are not copied, so the caller must keep them until the send completes; the callers
// here hold them in a local across the await.
asio::awaitable<bool> UDPRelay::send_to_client(std::span<const std::uint8_t> datagram,
                                               const udp::endpoint& to) {
  auto [ec, n] =
      co_await udp_.async_send_to(asio::buffer(datagram.data(), datagram.size()), to, kAwait);
  if (ec) report(stream::error_from(ec).wrap("UDP 发送失败"));
  co_return !ec;
}

}  // namespace zarvex::socks5
