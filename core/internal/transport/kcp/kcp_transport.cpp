#include "core/internal/transport/kcp/kcp_transport.hpp"

#include <openssl/rand.h>

#include <charconv>

#include <boost/asio/ip/udp.hpp>

#include "core/internal/transport/kcp/session.hpp"
#include "core/internal/transport/socket_connection.hpp"
#include "core/pkg/async/runtime.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::transport::kcp {

namespace {

using udp = asio::ip::udp;

// "host:port" to one UDP address: an IP literal as is, a name through the resolver off the
// I/O threads, preferring IPv4.
asio::awaitable<Result<udp::endpoint>> resolve(std::string address) {
  auto hp = net::split_host_port(address);
  if (!hp) co_return fail(fmt::format("address {}: missing port in address", address));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc{} || end != hp->port.data() + hp->port.size() || port > 65535)
    co_return fail(fmt::format("address {}: invalid port", address));
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(hp->host, aec);
  if (!aec) co_return udp::endpoint(ip, static_cast<std::uint16_t>(port));
  std::string host = hp->host;
  auto found = co_await async::run_blocking([host, port] {
    asio::io_context local;
    udp::resolver r(local);
    boost::system::error_code rec;
    auto res = r.resolve(host, std::to_string(port), rec);
    std::optional<udp::endpoint> out;
    if (!rec)
      for (const auto& e : res)
        if (!out || (e.endpoint().address().is_v4() && !out->address().is_v4()))
          out = e.endpoint();
    return out;
  });
  if (!found) co_return fail(fmt::format("lookup {}: no such host", host), ErrorKind::not_found);
  co_return *found;
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> KCPTransport::dial(std::string address, TimePoint) {
  auto remote = co_await resolve(std::move(address));
  if (!remote) co_return fail(remote.error());

  // A guessable conversation number would let an off-path sender inject into the tunnel.
  std::uint32_t conv = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&conv), sizeof conv) != 1)
    co_return fail("kcp: no secure random source");

  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  // Same family as the node: an IPv4 node gets an IPv4-only socket.
  socket.open(remote->protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(remote->protocol(), 0), ec);
  if (ec) co_return fail(error_from(ec).wrap("kcp: listen udp"));
  co_return open_conversation(std::move(socket), *remote, conv, options_);
}

}  // namespace zarvex::transport::kcp
