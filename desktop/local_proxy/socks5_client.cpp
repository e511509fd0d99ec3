#include "desktop/local_proxy/socks5_client.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "core/pkg/net/peer_owner.hpp"
#include "core/pkg/stream/socket_connection.hpp"
#include "desktop/local_proxy/socks5_codec.hpp"

namespace quorvane::local_proxy::socks5 {

namespace asio = boost::asio;
using zarvex::Error;
using zarvex::stream::SocketConnection;

asio::awaitable<zarvex::Result<std::shared_ptr<SocketConnection>>> connect(
    std::uint16_t socks_port, const std::string& host, std::uint16_t port,
    zarvex::stream::TimePoint deadline, std::span<const std::uint8_t> early) {
  auto request = encode_connect(host, port);
  if (!request) co_return zarvex::fail(request.error());
  // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
  const auto ex = co_await asio::this_coro::executor;
  std::string address = "127.0.0.1:" + std::to_string(socks_port);
  auto socket = co_await zarvex::stream::dial_tcp(ex, std::move(address), deadline);
  if (!socket) co_return zarvex::fail(socket.error());
  if (!zarvex::net::tcp_peer_is_same_user(socket->native_handle())) {
    co_return zarvex::fail("the SOCKS5 server on 127.0.0.1:" + std::to_string(socks_port) +
                           " runs as another user");
  }
  auto conn = std::make_shared<SocketConnection>(std::move(*socket));
  conn->set_deadline(deadline);

  // The greeting, the request and what goes to the target in one write: the core reads each
  // message exactly, so the rest waits for it, and the exchange costs one round trip.
  auto hello = encode_greeting();
  hello.insert(hello.end(), request->begin(), request->end());
  hello.insert(hello.end(), early.begin(), early.end());
  // One wake-up for both replies, not one for each: the server answers the greeting at once
  // and the request once the target stands, and no pair of replies is shorter than this.
  const int fd = conn->socket().native_handle();
  int both = 2 + kShortestConnectReply;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &both, sizeof both);
  if (auto w = co_await conn->write(hello); !w) co_return zarvex::fail(w.error());
  if (auto r = co_await conn->wait_readable(); !r) co_return zarvex::fail(r.error());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  // Exactly the replies: the target's first bytes may follow them at once.
  std::array<std::uint8_t, 2 + kConnectReplyPrefix> head{};
  if (auto r = co_await zarvex::stream::read_exact(*conn, head); !r) {
    co_return zarvex::fail(r.error().is(zarvex::ErrorKind::eof)
                               ? Error("SOCKS5 server closed the connection")
                               : r.error());
  }
  if (auto m = parse_method_reply(std::span(head).first(2)); !m) co_return zarvex::fail(m.error());
  auto length = connect_reply_length(std::span(head).subspan<2, kConnectReplyPrefix>());
  if (!length) co_return zarvex::fail(length.error());
  std::vector<std::uint8_t> rest(*length - kConnectReplyPrefix);
  if (auto r = co_await zarvex::stream::read_exact(*conn, rest); !r)
    co_return zarvex::fail(r.error());
  conn->set_deadline({});
  co_return conn;
}

}  // namespace quorvane::local_proxy::socks5
