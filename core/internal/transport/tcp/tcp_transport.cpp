#include "core/internal/transport/tcp/tcp_transport.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/pkg/stream/socket_connection.hpp"

namespace zarvex::transport::tcp {

namespace {

// A deadline the caller sets lasts until the next read or write replaces it.
class TCPConnection final : public stream::SocketConnection {
 public:
  TCPConnection(asio::ip::tcp::socket socket, TCPTimeouts timeouts)
      : stream::SocketConnection(std::move(socket)), timeouts_(timeouts) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    set_read_deadline(Clock::now() + timeouts_.read);
    co_return co_await stream::SocketConnection::read(buf);
  }
  // A read that does not wait needs no deadline; the wait for one has the read's.
  asio::awaitable<Result<void>> wait_readable() override {
    set_read_deadline(Clock::now() + timeouts_.read);
    co_return co_await stream::SocketConnection::wait_readable();
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    set_write_deadline(Clock::now() + timeouts_.write);
    co_return co_await stream::SocketConnection::write(buf);
  }

 private:
  TCPTimeouts timeouts_;
};

}  // namespace

asio::awaitable<Result<ConnectionPtr>> TCPTransport::dial(std::string address,
                                                          TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  TimePoint until = Clock::now() + timeouts_.connect;
  if (deadline != TimePoint{}) until = std::min(until, deadline);
  auto socket = co_await stream::dial_tcp(ex, std::move(address), until);
  if (!socket) co_return fail(std::move(socket.error()));
  co_return std::make_shared<TCPConnection>(std::move(*socket), timeouts_);
}

}  // namespace zarvex::transport::tcp
