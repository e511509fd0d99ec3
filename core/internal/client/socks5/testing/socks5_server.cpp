/*
 * Runs a handler behind a real loopback port and gives it a way to dial out. The constructor
 * starts an accept loop on a thread of its own; each accepted connection becomes a coroutine that
 * awaits the handler and then queues its result. The test thread blocks in next_result until one
 * is there or time runs out.
 */
#include "core/internal/client/socks5/testing/socks5_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/pkg/stream/socket_connection.hpp"

namespace zarvex::socks5::testing {

namespace asio = boost::asio;

struct Socks5Server::Impl {
  asio::io_context io;
  // Keeps run() from returning when no operation is pending, for instance after the accept loop
  // has ended.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<Handler> handler;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<void>> results;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each socket gets its own strand, so one connection's handlers stay serialised.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io),
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = std::make_shared<stream::SocketConnection>(std::move(socket));
      // The lambda is passed uncalled, so co_spawn keeps its captures alive as long as the
      // coroutine runs.
      asio::co_spawn(
          conn->executor(),
          [this, conn]() -> asio::awaitable<void> {
            auto r = co_await handler->handle(conn);
            std::lock_guard lock(mu);
            results.push_back(std::move(r));
            cv.notify_all();
          },
          asio::detached);
    }
  }
};

Socks5Server::Socks5Server(std::shared_ptr<Handler> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Socks5Server::~Socks5Server() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t Socks5Server::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::optional<Result<void>> Socks5Server::next_result(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The predicate covers results queued before the wait began and spurious wake-ups. Results come
  // in the order exchanges finish, not the order they were accepted.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->results.empty(); }))
    return std::nullopt;
  auto r = std::move(impl_->results.front());
  impl_->results.pop_front();
  return r;
}

namespace {
// Behaves like its base and differs only in dynamic type. A dynamic_cast to SocketConnection would
// still succeed, so only an exact type check tells them apart.
struct NotBareSocket : stream::SocketConnection {
  using SocketConnection::SocketConnection;
};
}  // namespace

Handler::ConnectFn DialingConnect::fn() const {
  return [port = port, bare = bare, requests = requests](
             const Request& r) -> asio::awaitable<Result<stream::ConnectionPtr>> {
    // Recorded before the dial, so a request is kept even when the connection fails.
    requests->push_back(r);
    auto ex = co_await asio::this_coro::executor;
    auto socket = co_await stream::dial_tcp(ex, "127.0.0.1:" + std::to_string(port),
                                               stream::TimePoint{});
    if (!socket) co_return fail(socket.error());
    if (!bare) co_return std::make_shared<NotBareSocket>(std::move(*socket));
    co_return std::make_shared<stream::SocketConnection>(std::move(*socket));
  };
}

}  // namespace zarvex::socks5::testing
