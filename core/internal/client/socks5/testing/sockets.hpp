// The test's side of a SOCKS5 exchange: plain blocking loopback sockets with time-outs, for
// the application, the node and a target.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/internal/client/socks5/testing/bytes.hpp"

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

}  // namespace zarvex::socks5::testing
