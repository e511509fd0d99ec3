/*
 * Carries a TCP connection's bytes for coroutines and dials new ones. Reads, writes and readiness
 * waits run under a read or a write deadline, and socket errors pass through one mapping to the
 * stream layer's error kinds. Closing raises a flag first, which reads, writes and waits check
 * before they start, then closes the socket on its executor. The non-blocking calls let a relay
 * try a transfer and wait only when the socket is not ready. Dialling tries the host's addresses
 * in turn and hands back the first socket that connects.
 */
#include "core/pkg/stream/socket_connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/tcp.h>

#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/pkg/async/runtime.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::stream {

Error error_from(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::eof) return eof_error();
  if (ec == e::timed_out) return Error("i/o timeout", ErrorKind::timeout);
  // A close on this side shows in two ways: a pending operation is aborted, and a new one finds no
  // descriptor. Both get the closed kind.
  if (ec == e::operation_aborted || ec == e::bad_descriptor)
    return Error("use of closed network connection", ErrorKind::closed);
  if (ec == e::connection_refused) return Error(ec.message(), ErrorKind::refused);
  if (ec == e::connection_reset || ec == e::broken_pipe)
    return Error(ec.message(), ErrorKind::other);
  return Error(ec.message());
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return net::join_host_port(ep.address().to_string(), ep.port());
}

// The other members are built from socket_, not from the moved-out parameter, so socket_ must stay
// declared ahead of them in the class.
SocketConnection::SocketConnection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      read_deadline_(socket_.get_executor()),
      write_deadline_(socket_.get_executor()) {}

std::string SocketConnection::local_addr() const {
  boost::system::error_code ec;
  auto l = socket_.local_endpoint(ec);
  return ec ? std::string() : endpoint_text(l);
}

std::string SocketConnection::remote_addr() const {
  boost::system::error_code ec;
  auto r = socket_.remote_endpoint(ec);
  return ec ? std::string() : endpoint_text(r);
}

SocketConnection::~SocketConnection() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<Result<std::size_t>> SocketConnection::read(std::span<std::uint8_t> buf) {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  auto [ec, n] = co_await read_deadline_.run([&](auto token) {
    return socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(token));
  });
  // Bytes that came along with an error are still delivered. The end of the stream is a failure of
  // kind eof, not a count of 0.
  if (ec && n == 0) {
    if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
    co_return fail(error_from(ec));
  }
  co_return n;
}

asio::awaitable<Result<std::size_t>> SocketConnection::write(std::span<const std::uint8_t> buf) {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  // Most writes fit the socket's buffer: sent at once, they cost no trip through the
  // scheduler and its epoll_wait. Every kWritesPerTurn-th takes that trip anyway, so a
  // stream whose reads and writes never wait still lets the thread's other connections run.
  // A deadline already past fails the write as before.
  std::size_t done = 0;
  if (++writes_ % kWritesPerTurn != 0 && !write_deadline_.expired()) {
    if (auto nb = set_non_blocking(); !nb) co_return fail(nb.error());
    boost::system::error_code ec;
    done = socket_.write_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      done = 0;
    } else if (ec) {
      co_return fail(error_from(ec));
    }
    if (done == buf.size()) co_return done;
  }
  // Only what the direct attempt left goes out here: of 32768 bytes with 20000 taken at once, the
  // last 12768 are sent and the result is still 32768.
  auto rest = buf.subspan(done);
  auto [ec, n] = co_await write_deadline_.run([&](auto token) {
    return asio::async_write(socket_, asio::buffer(rest.data(), rest.size()), std::move(token));
  });
  if (ec) {
    if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
    co_return fail(error_from(ec));
  }
  co_return done + n;
}

// For a non-empty buffer, 0 means that nothing has arrived yet and the caller should use
// wait_readable(); the end of the stream comes back as an eof error, so the two cannot be
// confused.
Result<std::size_t> SocketConnection::read_now(std::span<std::uint8_t> buf) {
  if (closed_) return fail("use of closed network connection", ErrorKind::closed);
  if (auto nb = set_non_blocking(); !nb) return fail(nb.error());
  boost::system::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) return fail(error_from(ec));
  return n;
}

// Switches the mode once and remembers it. Without it the direct reads and writes, and a splice()
// on the handle, could block the thread and every connection it runs.
Result<void> SocketConnection::set_non_blocking() {
  if (non_blocking_) return {};
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return fail(error_from(ec));
  non_blocking_ = true;
  return {};
}

// The socket keeps ownership of the descriptor: callers must not close it.
Result<int> SocketConnection::non_blocking_handle() {
  if (closed_) return fail("use of closed network connection", ErrorKind::closed);
  if (auto nb = set_non_blocking(); !nb) return fail(nb.error());
  return socket_.native_handle();
}

asio::awaitable<Result<void>> SocketConnection::wait_readable() {
  co_return co_await wait_ready(asio::ip::tcp::socket::wait_read, read_deadline_);
}

asio::awaitable<Result<void>> SocketConnection::wait_writable() {
  co_return co_await wait_ready(asio::ip::tcp::socket::wait_write, write_deadline_);
}

// Moves no bytes, so the completion carries an error code alone, hence the explicit tuple type. A
// read wait also ends when the peer finishes sending; the next read then reports the eof.
asio::awaitable<Result<void>> SocketConnection::wait_ready(asio::socket_base::wait_type what,
                                                           Deadline& deadline) {
  if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
  auto [ec] = co_await deadline.run<std::tuple<error_code>>(
      [&](auto token) { return socket_.async_wait(what, std::move(token)); });
  if (ec) {
    if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
    co_return fail(error_from(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> SocketConnection::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // A socket that is no longer connected has no sending side left to shut down, so that counts as
  // success.
  if (ec && ec != asio::error::not_connected) co_return fail(error_from(ec));
  co_return Result<void>{};
}

void SocketConnection::close_now() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void SocketConnection::close() {
  // The first call alone goes on. The flag is up before the socket closes, so operations that the
  // close aborts report a closed connection.
  if (closed_.exchange(true)) return;
  // Closing from another thread would race the executor's pending operations.
  auto self = weak_from_this().lock();
  if (!self) {  // not shared-owned: only its own executor can reach it
    close_now();
    return;
  }
  // The captured pointer keeps the connection alive until the close has run, even if the caller
  // drops its own at once.
  asio::dispatch(socket_.get_executor(), [self] {
    static_cast<SocketConnection*>(self.get())->close_now();
  });
}

// The relay calls this each time bytes move, and its idle limit needs the new time to reach waits
// already pending in either direction.
Result<void> SocketConnection::set_deadline(TimePoint t) {
  read_deadline_.set(t);
  write_deadline_.set(t);
  return {};
}
Result<void> SocketConnection::set_read_deadline(TimePoint t) {
  read_deadline_.set(t);
  return {};
}
Result<void> SocketConnection::set_write_deadline(TimePoint t) {
  write_deadline_.set(t);
  return {};
}

}  // namespace zarvex::stream

namespace zarvex::stream {

namespace {

// Call it right after the failing system call, before another one can overwrite errno.
Error errno_error() { return error_from({errno, boost::system::system_category()}); }

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> dial_tcp(asio::any_io_executor ex,
                                                        std::string address,
                                                        TimePoint deadline) {
  auto hp = net::split_host_port(address);
  if (!hp) co_return fail(fmt::format("address {}: missing port in address", address));
  unsigned long port_num = 0;
  try {
    std::size_t used = 0;
    port_num = std::stoul(hp->port, &used);
    // stoul stops at the first character that is no digit: "80x" uses 2 of 3 characters and is
    // refused, as is 70000 for its range. An empty port makes stoul itself throw, and lands in the
    // same handler.
    if (used != hp->port.size() || port_num > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    co_return fail(fmt::format("address {}: invalid port", address));
  }

  std::vector<asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, static_cast<std::uint16_t>(port_num));
  } else {
    std::string host = hp->host;
    // The resolve call blocks, so it goes through run_blocking with an io_context of its own, and
    // it takes the host and port by copy.
    auto lookup = [host, port_num] {
      asio::io_context local;
      asio::ip::tcp::resolver r(local);
      boost::system::error_code rec;
      auto res = r.resolve(host, std::to_string(port_num), rec);
      std::vector<asio::ip::tcp::endpoint> out;
      if (!rec)
        for (const auto& e : res) out.push_back(e.endpoint());
      return std::pair{rec, out};
    };
    auto op = async::run_blocking(std::move(lookup));
    auto resolved = co_await std::move(op);
    if (resolved.first || resolved.second.empty())
      co_return fail(fmt::format("lookup {}: no such host", hp->host), ErrorKind::not_found);
    endpoints = std::move(resolved.second);
  }

  // Each failed attempt overwrites this, so the caller learns why the last address tried did not
  // connect.
  Error last("connect failed");
  for (const auto& ep : endpoints) {
    asio::ip::tcp::socket socket(ex);
    // Opened by hand to set close-on-exec from the start, so a child program does not inherit the
    // connection.
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno_error();
      continue;
    }
    socket.assign(ep.protocol(), fd, ec);
    // Until assign() succeeds the descriptor is not the socket's, so it has to be closed here;
    // afterwards the socket's destructor does that.
    if (ec) {
      ::close(fd);
      last = error_from(ec);
      continue;
    }
    Deadline d(ex);
    d.set(deadline);
    auto [cec] = co_await d.run<std::tuple<error_code>>(
        [&](auto token) { return socket.async_connect(ep, std::move(token)); });
    if (cec) {
      // The text gains the address, but the kind is kept so that callers can still tell a refusal
      // from a timeout.
      last = Error(fmt::format("dial tcp {}: {}", endpoint_text(ep), error_from(cec).text()),
                   error_from(cec).kind());
      // The deadline is one fixed time for all the addresses, so after a timeout the next would
      // have no time left.
      if (cec == asio::error::timed_out) break;
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    // In seconds: the first probe goes out after 30 s of silence and unanswered ones repeat every
    // 30 s. A failure to set these options does not fail the dial.
    int idle = 30;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    co_return std::move(socket);
  }
  co_return fail(std::move(last));
}

}  // namespace zarvex::stream
