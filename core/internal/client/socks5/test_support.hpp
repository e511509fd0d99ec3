// Loopback fixtures for the SOCKS5 tests: a listener that runs Handler::handle on an I/O
// thread, and plain blocking sockets with time-outs for the test's side (the application,
// the node, a target).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/client/socks5/handler.hpp"
#include "core/internal/client/socks5/test_bytes.hpp"

namespace zarvex::socks5::testing {

using namespace std::chrono_literals;

// A blocking socket whose reads give up after a time-out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  void send_all(const Bytes& b) const;
  void send_all(std::string_view s) const;
  // Exactly n bytes, or fewer when the stream ends or the time-out passes.
  Bytes recv_exact(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
  // Everything until the end of stream; none when the end does not come in time.
  std::optional<std::string> recv_to_end(std::chrono::milliseconds timeout = 5s) const;
  // True when the peer ended the stream (or reset it) within the time-out.
  bool sees_end(std::chrono::milliseconds timeout = 5s) const;
  void shutdown_write() const;
  void close();

 private:
  int fd_ = -1;
};

Fd connect_tcp(const std::string& ip, std::uint16_t port);

class TcpListener {
 public:
  explicit TcpListener(const std::string& ip = "127.0.0.1");
  std::uint16_t port() const { return port_; }
  Fd accept(std::chrono::milliseconds timeout = 5s) const;

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

class UdpSocket {
 public:
  UdpSocket();
  std::uint16_t port() const { return port_; }
  void send_to(const Bytes& b, std::uint16_t port) const;
  // One datagram, or none after the time-out.
  std::optional<Bytes> recv(std::chrono::milliseconds timeout = 5s) const;

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// Greets with method 0 and sends the request; returns the connection after reading 05 00.
Fd socks5_connect(std::uint16_t port, const Bytes& request);

// Runs a Handler for every connection accepted on a loopback port, on an io_context with one
// thread, and keeps each handle() result.
class Socks5Server {
 public:
  explicit Socks5Server(std::shared_ptr<Handler> handler);
  ~Socks5Server();
  std::uint16_t port() const;
  // The next finished exchange's result, or none after the time-out.
  std::optional<Result<void>> next_result(std::chrono::milliseconds timeout = 5s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An onConnect that dials 127.0.0.1:port (standing for the node) and records each request.
struct DialingConnect {
  std::uint16_t port = 0;
  // False: the connection is not a bare socket, so the relay copies through its buffers as it
  // does over a transport, rather than splicing.
  bool bare = true;
  std::shared_ptr<std::vector<Request>> requests = std::make_shared<std::vector<Request>>();
  Handler::ConnectFn fn() const;
};

}  // namespace zarvex::socks5::testing
