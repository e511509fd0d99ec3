// Plain TCP to the node: every read and write carries its own deadline, so a tunnel whose peer
// goes quiet fails instead of hanging.
#pragma once

#include <chrono>

#include "core/internal/transport/transport.hpp"

namespace zarvex::transport::tcp {

using namespace std::chrono_literals;

struct TCPTimeouts {
  Clock::duration connect = 30s;  // on top of the caller's deadline
  Clock::duration read = 300s;    // set before every read
  Clock::duration write = 30s;    // set before every write
};

class TCPTransport : public Transport {
 public:
  TCPTransport() = default;
  explicit TCPTransport(TCPTimeouts timeouts) : timeouts_(timeouts) {}

  asio::awaitable<Result<ConnectionPtr>> dial(std::string address, TimePoint deadline) override;
  Protocol protocol() const override { return "tcp"; }

 private:
  TCPTimeouts timeouts_;
};

}  // namespace zarvex::transport::tcp
