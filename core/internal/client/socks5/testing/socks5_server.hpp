// A Handler serving a loopback port on an I/O thread of its own, and an onConnect that dials
// a loopback port standing for the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/internal/client/socks5/handler.hpp"

namespace zarvex::socks5::testing {

using namespace std::chrono_literals;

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
