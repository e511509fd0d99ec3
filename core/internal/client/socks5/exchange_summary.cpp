#include "core/internal/client/socks5/exchange_summary.hpp"

#include <fmt/format.h>

#include "core/pkg/net/address.hpp"

namespace zarvex::socks5 {

ExchangeSummary::ExchangeSummary(bool wanted) : wanted_(wanted) {
  if (wanted_) began_ = stream::Clock::now();
}

void ExchangeSummary::requested(const Request& r) {
  if (!wanted_) return;
  command_ = r.command;
  target_ = net::join_host_port(r.address, r.port);
}

void ExchangeSummary::tunnelled(const stream::Connection& tunnel) {
  // Asked of the socket: only when the line is wanted, and before the exchange closes it.
  if (wanted_) node_ = tunnel.remote_addr();
}

void ExchangeSummary::relayed(const stream::Relayed& r) {
  if (!wanted_) return;
  up_ = r.up.moved;
  down_ = r.down.moved;
  // The direction that ended first tells how the exchange ended: its source's end or
  // failure, or a failure writing to its destination.
  const auto& first = r.first_ended();
  const bool client_side = r.down_ended_first == first.in_write;
  if (!first.error || first.error->is(ErrorKind::eof)) {
    end_ = client_side ? End::client_closed : End::target_closed;
  } else if (first.error->is(ErrorKind::timeout) && !first.in_write) {
    end_ = End::idle_timeout;
  } else {
    end_ = client_side ? End::client_error : End::target_error;
    end_error_ = *first.error;
  }
}

void ExchangeSummary::association_ended(const Error& control_end, std::uint64_t to_node,
                                        std::uint64_t from_node) {
  if (!wanted_) return;
  up_ = to_node;
  down_ = from_node;
  if (control_end.is(ErrorKind::eof)) {
    end_ = End::client_closed;
  } else {
    end_ = End::client_error;
    end_error_ = control_end;
  }
}

std::string ExchangeSummary::line(const Result<void>& result) const {
  std::string end;
  switch (end_) {
    case End::client_closed: end = "closed by client"; break;
    case End::target_closed: end = "closed by target"; break;
    case End::idle_timeout: end = "idle timeout"; break;
    case End::client_error: end = "client error: " + end_error_->text(); break;
    case End::target_error: end = "target error: " + end_error_->text(); break;
    case End::none:
      if (route_ == routing::Action::block) {
        end = "refused by rule";
      } else {
        end = result ? "done" : "error: " + result.error().text();
      }
      break;
  }
  std::string_view command = command_ == kCmdConnect        ? "CONNECT"
                             : command_ == kCmdUDPAssociate ? "UDP ASSOCIATE"
                                                            : "-";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(stream::Clock::now() - began_);
  return fmt::format("SOCKS5 {} {} route={}{}{} client->target={} target->client={} "
                     "duration={}ms end={}",
                     command, target_.empty() ? "-" : target_,
                     route_ ? routing::action_text(*route_) : "-",
                     node_.empty() ? "" : " node=", node_, up_, down_, ms.count(), end);
}

}  // namespace zarvex::socks5
