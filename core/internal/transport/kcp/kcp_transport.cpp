#include "core/internal/transport/kcp/kcp_transport.hpp"

#include <openssl/rand.h>

#include <charconv>

#include <boost/asio/ip/udp.hpp>

#include "core/internal/transport/kcp/session.hpp"
#include "core/pkg/stream/socket_connection.hpp"
#include "core/internal/transport/udp_address.hpp"
#include "core/pkg/async/runtime.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::transport::kcp {

namespace {

using udp = asio::ip::udp;

}  // namespace

asio::awaitable<Result<ConnectionPtr>> KCPTransport::dial(std::string address, TimePoint) {
  auto remote = co_await resolve_udp(std::move(address));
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
  if (ec) co_return fail(stream::error_from(ec).wrap("kcp: listen udp"));
  co_return open_conversation(std::move(socket), *remote, conv, options_);
}

}  // namespace zarvex::transport::kcp
