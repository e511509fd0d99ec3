/*
 * Gives a test both ends of a SOCKS5 exchange over loopback. The socket half keeps raw descriptors
 * in Fd, which owns and closes them; reads poll first, so a silent peer ends in a time-out rather
 * than a hang. The server half accepts connections on one io_context thread, runs the handler on
 * each and queues the outcome under a mutex, from where the test thread takes it with next_result.
 * DialingConnect supplies the handler's outgoing side by dialling another loopback port, which a
 * TcpListener can serve.
 */
#include "core/internal/client/socks5/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <stdexcept>
#include <thread>

#include "core/pkg/stream/socket_connection.hpp"

namespace zarvex::socks5::testing {

namespace asio = boost::asio;

namespace {

// poll also reports a hang-up or an error as ready, so a closed peer gives true here and the recv
// that follows sees the end. A failed poll gives false, just like a time-out.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// The sockets here bind to port 0 and let the kernel pick, so the real number can be read only
// after bind.
std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// An IPv4 or IPv6 loopback address with the port.
sockaddr_storage make_addr(const std::string& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // The descriptor already held must be closed before fd_ is overwritten, or it would leak.
  close();
  fd_ = std::exchange(o.fd_, -1);
  return *this;
}
Fd::~Fd() {
  close();
}
void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Fd::send_all(const Bytes& b) const {
  std::size_t off = 0;
  while (off < b.size()) {
    // send may take only part of the buffer: if 3 of 10 bytes go, off becomes 3 and the next call
    // offers the other 7. MSG_NOSIGNAL makes a write to a closed peer fail with an error instead
    // of raising SIGPIPE, which would by default kill the test process.
    auto n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}
void Fd::send_all(std::string_view s) const {
  send_all(Bytes(s.begin(), s.end()));
}

Bytes Fd::recv_exact(std::size_t n, std::chrono::milliseconds timeout) const {
  Bytes out(n);
  std::size_t got = 0;
  // One deadline covers the whole read. Each round waits only for the time left, so a peer that
  // trickles single bytes can't stretch the time-out.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) break;
    auto r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> Fd::recv_to_end(std::chrono::milliseconds timeout) const {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Bytes collected so far are dropped here, so a caller can tell a stream that never ended from
    // one that ended empty.
    if (left.count() <= 0 || !wait_readable(fd_, left)) return std::nullopt;
    auto r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

bool Fd::sees_end(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) return false;
    // Incoming data is read and thrown away, because the end shows only once everything before it
    // has been drained.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

void Fd::shutdown_write() const {
  ::shutdown(fd_, SHUT_WR);
}

Fd connect_tcp(const std::string& ip, std::uint16_t port) {
  socklen_t len = 0;
  auto ss = make_addr(ip, port, len);
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

TcpListener::TcpListener(const std::string& ip) {
  socklen_t len = 0;
  auto ss = make_addr(ip, 0, len);
  fd_ = Fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_.get(), 64) != 0)
    throw std::runtime_error("listen failed");
  port_ = bound_port(fd_.get());
}

Fd TcpListener::accept(std::chrono::milliseconds timeout) const {
  if (!wait_readable(fd_.get(), timeout)) return Fd();
  // A failed accept4 returns -1, which makes the same empty Fd as a time-out does.
  return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

UdpSocket::UdpSocket() {
  socklen_t len = 0;
  auto ss = make_addr("127.0.0.1", 0, len);
  fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error("bind failed");
  port_ = bound_port(fd_.get());
}

void UdpSocket::send_to(const Bytes& b, std::uint16_t port) const {
  socklen_t len = 0;
  auto ss = make_addr("127.0.0.1", port, len);
  ::sendto(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

std::optional<Bytes> UdpSocket::recv(std::chrono::milliseconds timeout) const {
  if (!wait_readable(fd_.get(), timeout)) return std::nullopt;
  Bytes b(65536);
  auto n = ::recv(fd_.get(), b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  return b;
}

Fd socks5_connect(std::uint16_t port, const Bytes& request) {
  Fd c = connect_tcp("127.0.0.1", port);
  c.send_all(Bytes{5, 1, 0});
  // Only the method reply is consumed; the answer to the request stays unread for the caller to
  // check.
  if (c.recv_exact(2) != Bytes{5, 0}) throw std::runtime_error("method refused");
  c.send_all(request);
  return c;
}

// State shared by the I/O thread and the test thread; mu guards results. io comes first because
// work and acceptor are built from it and must be destroyed before it.
struct Socks5Server::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<Handler> handler;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<void>> results;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io),
                                                         asio::as_tuple(asio::use_awaitable));
      // as_tuple delivers a failure as a value, so an accept error ends the loop quietly instead
      // of throwing.
      if (ec) co_return;
      auto conn = std::make_shared<stream::SocketConnection>(std::move(socket));
      asio::co_spawn(
          conn->executor(),
          [this, conn]() -> asio::awaitable<void> {
            auto r = co_await handler->handle(conn);
            // Taken after the co_await, so the mutex is not held while the coroutine is suspended.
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
  // The handler is set and the loop queued before the thread starts, so no connection can meet a
  // null handler set late.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Socks5Server::~Socks5Server() {
  // stop makes run return without waiting for open exchanges, whose results are then never queued.
  // The join must come before impl_ is freed, since the thread still uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t Socks5Server::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::optional<Result<void>> Socks5Server::next_result(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->results.empty(); }))
    return std::nullopt;
  auto r = std::move(impl_->results.front());
  impl_->results.pop_front();
  return r;
}

namespace {
struct NotBareSocket : stream::SocketConnection {
  using SocketConnection::SocketConnection;
};
}  // namespace

Handler::ConnectFn DialingConnect::fn() const {
  // Port and bare are copied, so later changes to this object don't reach a function already made.
  // The request list is shared through its pointer, so the test sees what the function records.
  return [port = port, bare = bare, requests = requests](
             const Request& r) -> asio::awaitable<Result<stream::ConnectionPtr>> {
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
