#include "desktop/local_proxy/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>

#include "core/pkg/async/io_pool.hpp"
#include "core/pkg/net/peer_owner.hpp"

namespace quorvane::local_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kBacklog = 1024;
constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLongestAcceptPause = 1000ms;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

zarvex::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // The core keeps running after we exit: no socket of ours may leak into it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zarvex::fail(std::system_category().message(errno));
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return zarvex::fail(ec.message());
  }
  // On Linux this still refuses a second listener on the port; it only lets us rebind over
  // connections of an earlier run that linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return zarvex::fail(ec.message());
  return acceptor;
}

}  // namespace

asio::awaitable<zarvex::Result<void>> listen_and_serve(zarvex::async::IoPool& pool,
                                                       std::uint16_t port,
                                                       std::function<void()> bound,
                                                       ServeConnection serve) {
  auto acceptor = bind_listener(co_await asio::this_coro::executor, port);
  if (!acceptor) co_return zarvex::fail(acceptor.error());
  if (bound) bound();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto wait = kFirstAcceptPause;
  bool failing = false;
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  while (true) {
    // accept4: close-on-exec from the start (the core keeps running after we exit: no socket
    // of ours may leak into it), without a call of its own.
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      wait = kFirstAcceptPause;
      failing = false;
      // The connection's socket lives on the thread it was given, from here to its end.
      tcp::socket client(pool.next());
      client.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // Heads and bodies go out as separate writes: none may wait for the other's ACK.
      client.set_option(tcp::no_delay(true), ec);
      auto ex = client.get_executor();
      asio::co_spawn(
          ex,
          [](tcp::socket client, ServeConnection serve) -> asio::awaitable<void> {
            // Another user's program must not reach the tunnel: closed before a byte is read
            // (a peer whose owner cannot be found counts as another user's).
            if (!zarvex::net::tcp_peer_is_same_user(client.native_handle())) co_return;
            co_await serve(std::move(client));
          }(std::move(client), serve),
          asio::detached);
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      auto [waited] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kNoThrow);
      if (waited) {  // the listener is being shut down
        acceptor->close(ec);
        co_return zarvex::fail(waited.message());
      }
      continue;
    }
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
      co_return zarvex::fail(std::system_category().message(error));
    }
    // Out of descriptors and the like: the pending client waits in the backlog; pause (longer
    // each time) and go on. One line per spell of failures.
    if (!failing) {
      std::cerr << "HTTP代理接受连接失败，稍后重试: " << std::system_category().message(error)
                << '\n'
                << std::flush;
    }
    failing = true;
    pause.expires_after(wait);
    co_await pause.async_wait(kNoThrow);
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestAcceptPause);
  }
}

}  // namespace quorvane::local_proxy
