// What every node transport offers.
#pragma once

#include <memory>
#include <string>

#include "core/pkg/stream/connection.hpp"

namespace zarvex::transport {

namespace asio = boost::asio;
// What every transport hands over.
using stream::Clock;
using stream::Connection;
using stream::ConnectionPtr;
using stream::TimePoint;
using boost::system::error_code;

// "tcp", "ws", "kcp", "h2c" or "quic".
using Protocol = std::string;

class Transport {
 public:
  virtual ~Transport() = default;
  // Dials the node at "host:port" on the calling coroutine's executor, giving up at the
  // deadline. The connection belongs to the caller.
  virtual asio::awaitable<Result<ConnectionPtr>> dial(std::string address,
                                                      TimePoint deadline) = 0;
  virtual Protocol protocol() const = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace zarvex::transport
