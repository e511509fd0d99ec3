// What one SOCKS5 exchange did, gathered while it runs and told in one DEBUG line when it
// ends: the target, the route, the bytes each way, the duration and how it ended. Nothing is
// gathered past a flag test unless the line is wanted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/internal/client/socks5/request.hpp"
#include "core/internal/routing/action.hpp"
#include "core/pkg/stream/connection.hpp"
#include "core/pkg/stream/relay.hpp"

namespace zarvex::socks5 {

class ExchangeSummary {
 public:
  explicit ExchangeSummary(bool wanted);

  bool wanted() const { return wanted_; }
  // The request as served (after fake-address reversal).
  void requested(const Request& r);
  void routed(routing::Action a) { route_ = a; }
  // The tunnel the exchange goes through: its far end names the node.
  void tunnelled(const stream::Connection& tunnel);
  void relayed(const stream::Relayed& r);
  // A UDP association's end: its control connection's, and the payload bytes its relay
  // carried through the tunnel each way.
  void association_ended(const Error& control_end, std::uint64_t to_node, std::uint64_t from_node);

  // The line, given what the exchange returned.
  std::string line(const Result<void>& result) const;

 private:
  enum class End { none, client_closed, target_closed, idle_timeout, client_error, target_error };

  bool wanted_;
  stream::Clock::time_point began_{};
  std::uint8_t command_ = 0;  // none before a request was read
  std::string target_;
  std::optional<routing::Action> route_;
  std::string node_;
  std::uint64_t up_ = 0, down_ = 0;
  End end_ = End::none;
  std::optional<Error> end_error_;
};

}  // namespace zarvex::socks5
