// The registry of node transports by protocol name, and the five the tunnel client offers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/internal/transport/transport.hpp"
#include "core/pkg/logger/logger.hpp"

namespace zarvex::transport {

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

// What the start configuration says about the transports.
struct TransportSettings {
  std::string ws_path;  // request path of "ws" and "h2c"; empty: "/api/v1/rpc/message"
  std::string ws_ip;    // "ws" connects here instead of the node's host; empty: none
  bool ws_tls = false;  // "ws" runs over TLS
};

// "tcp", "ws", "kcp", "h2c" and "quic", registered in that order; logs the WebSocket settings
// and the names it registered.
std::shared_ptr<Factory> make_factory(const TransportSettings& settings, logger::Logger& log);

}  // namespace zarvex::transport
