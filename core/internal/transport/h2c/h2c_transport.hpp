// An HTTP/1.1 upgrade to "h2c" on a TCP connection, after which the tunnel's bytes run raw
// (no HTTP/2 framing follows): it lets a node sit behind HTTP front ends.
#pragma once

#include <chrono>
#include <string>

#include "core/internal/transport/transport.hpp"

namespace zarvex::transport::h2c {

using namespace std::chrono_literals;

// Once upgraded, the tunnel's own deadlines, as on the tcp transport.
struct H2CTimeouts {
  Clock::duration read = 300s;  // set before every read
  Clock::duration write = 30s;  // set before every write
};

class H2CTransport : public Transport {
 public:
  // path: the request path of the upgrade request.
  explicit H2CTransport(std::string path, H2CTimeouts timeouts = {})
      : path_(std::move(path)), timeouts_(timeouts) {}

  // The connect is bounded by 30 s and the deadline; the upgrade exchange by the deadline.
  asio::awaitable<Result<ConnectionPtr>> dial(std::string address, TimePoint deadline) override;
  Protocol protocol() const override { return "h2c"; }

 private:
  std::string path_;
  H2CTimeouts timeouts_;
};

// The upgrade request for a dial of `address` ("host:port" or a bare host).
std::string upgrade_request(std::string_view path, std::string_view address);

}  // namespace zarvex::transport::h2c
