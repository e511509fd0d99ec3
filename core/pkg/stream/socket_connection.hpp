// A Connection over a TCP socket: the local application's side of a SOCKS5 session, a direct
// target, and the base of the tcp and h2c transports.
#pragma once

#include <atomic>

#include <boost/asio/ip/tcp.hpp>

#include "core/pkg/stream/connection.hpp"
#include "core/pkg/stream/deadline.hpp"

namespace zarvex::stream {

// Maps an Asio error to the Error every layer sees (eof, timeout, closed, refused ...).
Error error_from(const boost::system::error_code& ec);

class SocketConnection : public Connection {
 public:
  // The socket's executor is the one this connection lives on.
  explicit SocketConnection(asio::ip::tcp::socket socket);
  ~SocketConnection() override;

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  bool can_read_now() const override { return true; }
  Result<std::size_t> read_now(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<void>> wait_readable() override;
  // Waits, under the write deadline, until the socket takes bytes again.
  asio::awaitable<Result<void>> wait_writable();
  asio::awaitable<Result<void>> close_write() override;
  void close() override;

  // Asked of the socket when wanted (few are): empty once it is closed.
  std::string local_addr() const override;
  std::string remote_addr() const override;

  Result<void> set_deadline(TimePoint t) override;
  Result<void> set_read_deadline(TimePoint t) override;
  Result<void> set_write_deadline(TimePoint t) override;

  asio::any_io_executor executor() const override { return executor_; }
  asio::ip::tcp::socket& socket() { return socket_; }
  // The descriptor, in non-blocking mode, for moving bytes inside the kernel (splice).
  Result<int> non_blocking_handle();

 private:
  Result<void> set_non_blocking();  // for read_now() and non_blocking_handle(), once
  asio::awaitable<Result<void>> wait_ready(asio::socket_base::wait_type what, Deadline& deadline);
  void close_now();

  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  std::atomic<bool> closed_{false};
  bool non_blocking_ = false;
  static constexpr unsigned kWritesPerTurn = 16;
  unsigned writes_ = 0;
};

// "host:port" for an endpoint, brackets around IPv6 hosts.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

// Connects to "host:port" (a name is resolved off the I/O threads) before the deadline.
// The socket is opened on `ex`, close-on-exec, with no-delay and keep-alive on.
asio::awaitable<Result<asio::ip::tcp::socket>> dial_tcp(asio::any_io_executor ex,
                                                        std::string address,
                                                        TimePoint deadline);

}  // namespace zarvex::stream
