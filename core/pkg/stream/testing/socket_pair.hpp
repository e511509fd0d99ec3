// For the stream unit's tests: a connection over a real loopback socket and the raw socket at
// its other end.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pkg/stream/socket_connection.hpp"
#include "core/testing/loopback.hpp"

namespace zarvex::testing {

// Not a bare socket to the relay: it copies through its buffers as over a transport.
struct WrappedSocket : stream::SocketConnection {
  using SocketConnection::SocketConnection;
};

struct SocketPair {
  std::shared_ptr<stream::SocketConnection> conn;
  tcp::socket peer;
};

// `bare` false: the connection is a WrappedSocket.
inline asio::awaitable<SocketPair> connected_pair(bool bare = true) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket out(ex);
  co_await out.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto in = co_await acc.async_accept(asio::use_awaitable);
  std::shared_ptr<stream::SocketConnection> conn =
      bare ? std::make_shared<stream::SocketConnection>(std::move(in))
           : std::make_shared<WrappedSocket>(std::move(in));
  co_return SocketPair{std::move(conn), std::move(out)};
}

}  // namespace zarvex::testing
