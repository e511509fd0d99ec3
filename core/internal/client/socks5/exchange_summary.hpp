// What one SOCKS5 exchange did, gathered while it runs and told in one DEBUG line when it
// ends: the target, the route, the bytes each way, the duration and how it ended. Unless the
// line is wanted it is one null pointer in the exchange's frame, and every call returns at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/internal/client/socks5/request.hpp"
#include "core/internal/routing/action.hpp"
#include "core/pkg/stream/connection.hpp"
#include "core/pkg/stream/relay.hpp"

namespace zarvex::socks5 {

class ExchangeSummary {
 public:
  explicit ExchangeSummary(bool wanted);
  ~ExchangeSummary();

  bool wanted() const { return d_ != nullptr; }
  // The request as served (after fake-address reversal).
  void requested(const Request& r);
  void routed(routing::Action a);
  // The tunnel the exchange goes through: its far end names the node.
  void tunnelled(const stream::Connection& tunnel);
  // Where the relay reports what it moved and how it ended; null when not wanted.
  stream::Relayed* relay_report();
  // A UDP association's end: its control connection's, and the payload bytes its relay
  // carried through the tunnel each way.
  void association_ended(const Error& control_end, std::uint64_t to_node, std::uint64_t from_node);

  // The line, given what the exchange returned; only when wanted.
  std::string line(const Result<void>& result) const;

 private:
  struct Details;
  std::unique_ptr<Details> d_;
};

}  // namespace zarvex::socks5
