/*
 * Blocking loopback sockets with which a test plays the peers of the code under test. Each
 * descriptor lives in an Fd that closes it on destruction, including when a constructor or connect
 * throws. Listeners and UDP sockets bind to a port the kernel picks and keep its number for the
 * test to pass on. Reads wait in poll before they call recv, so they end in a short or empty
 * result when nothing comes, while failed connects, binds and sends throw.
 */
#include "core/internal/client/socks5/testing/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zarvex::socks5::testing {

namespace {

// True means that recv won't block, not that data is there: a closed connection is readable as
// well.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Looks at the family first, since the port is read through the struct that belongs to it.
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
  close();
  fd_ = std::exchange(o.fd_, -1);
  return *this;
}
Fd::~Fd() {
  close();
}
void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, or the destructor after an explicit close, do nothing.
  // Otherwise it could close an unrelated descriptor that had been given the same number.
  fd_ = -1;
}

void Fd::send_all(const Bytes& b) const {
  std::size_t off = 0;
  while (off < b.size()) {
    auto n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    // A short send only moves the offset on; the loop ends when the whole buffer has been handed
    // to the kernel.
    off += static_cast<std::size_t>(n);
  }
}
void Fd::send_all(std::string_view s) const {
  send_all(Bytes(s.begin(), s.end()));
}

Bytes Fd::recv_exact(std::size_t n, std::chrono::milliseconds timeout) const {
  Bytes out(n);
  std::size_t got = 0;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Time left is cut to whole milliseconds, so less than 1 ms counts as expired. This check also
    // keeps a negative value from reaching poll, which would wait without limit.
    if (left.count() <= 0 || !wait_readable(fd_, left)) break;
    auto r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Trims the buffer to what came, so a caller detects a short read by the size: 3 bytes of a
  // wanted 10 give a vector of 3.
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
    if (left.count() <= 0 || !wait_readable(fd_, left)) return std::nullopt;
    auto r = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error such as a reset counts as the end too, and what came before it is still
    // returned.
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
  // On failure the exception destroys fd, which closes the socket.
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
  // listen completes before the constructor returns, so a client may connect before accept is
  // called; the connection waits in the backlog.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_.get(), 64) != 0)
    throw std::runtime_error("listen failed");
  port_ = bound_port(fd_.get());
}

Fd TcpListener::accept(std::chrono::milliseconds timeout) const {
  if (!wait_readable(fd_.get(), timeout)) return Fd();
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
  // Larger than any ordinary UDP payload, so recv doesn't cut the datagram. An empty datagram
  // gives an empty vector, which differs from the none of a time-out.
  Bytes b(65536);
  auto n = ::recv(fd_.get(), b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  return b;
}

Fd socks5_connect(std::uint16_t port, const Bytes& request) {
  Fd c = connect_tcp("127.0.0.1", port);
  // Version 5, one method offered, method 0 (no authentication).
  c.send_all(Bytes{5, 1, 0});
  if (c.recv_exact(2) != Bytes{5, 0}) throw std::runtime_error("method refused");
  c.send_all(request);
  return c;
}

}  // namespace zarvex::socks5::testing
