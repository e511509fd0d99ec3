// What every node transport offers, and the registry of transports by protocol name.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/transport/connection.hpp"

namespace zarvex::transport {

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

// Filled once when a tunnel client starts, only read afterwards.
class Factory {
 public:
  // A later registration under the same name replaces the earlier one.
  void add(TransportPtr t) { transports_[t->protocol()] = std::move(t); }
  TransportPtr get(const Protocol& p) const {
    auto it = transports_.find(p);
    return it == transports_.end() ? nullptr : it->second;
  }
  std::vector<Protocol> list() const {
    std::vector<Protocol> out;
    for (const auto& [name, t] : transports_) out.push_back(name);
    return out;
  }

 private:
  std::map<Protocol, TransportPtr> transports_;
};

}  // namespace zarvex::transport
