/*
 * Collects facts about one exchange as it passes through its stages and formats them at the end.
 * The handler reports the request, then the route, then the tunnel if there is one, and last the
 * relay's or association's outcome; line() reads whatever was set by then. Stages that were not
 * reached keep their defaults and print as "-", as zero bytes or not at all. The clock starts when
 * the details are constructed, so the duration covers the negotiation too.
 */
#include "core/internal/client/socks5/exchange_summary.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/pkg/net/address.hpp"

namespace zarvex::socks5 {

struct ExchangeSummary::Details {
  stream::Clock::time_point began = stream::Clock::now();
  std::uint8_t command = 0;  // none before a request was read
  std::string target;
  std::optional<routing::Action> route;
  std::string node;
  // A relay's report, or the association's: the control connection's end as the client's.
  std::optional<stream::Relayed> relayed;
};

namespace {

// How a relayed exchange ended, from the direction that ended first: its source's end or
// failure, or a failure writing to its destination.
std::string how_it_ended(const stream::Relayed& r) {
  const auto& first = r.first_ended();
  // The down direction reads the target and writes the client, the up direction the reverse. The
  // client is therefore the side concerned when down stopped on a write (true == true) or up
  // stopped on a read (false == false).
  const bool client_side = r.down_ended_first == first.in_write;
  if (!first.error || first.error->is(ErrorKind::eof))
    return client_side ? "closed by client" : "closed by target";
  if (first.error->is(ErrorKind::timeout) && !first.in_write) return "idle timeout";
  return fmt::format("{} error: {}", client_side ? "client" : "target", first.error->text());
}

}  // namespace

ExchangeSummary::ExchangeSummary(bool wanted)
    : d_(wanted ? std::make_unique<Details>() : nullptr) {}

// Defined here because unique_ptr can only delete Details where the type is complete.
ExchangeSummary::~ExchangeSummary() = default;

void ExchangeSummary::requested(const Request& r) {
  if (!d_) return;
  d_->command = r.command;
  d_->target = net::join_host_port(r.address, r.port);
}

void ExchangeSummary::routed(routing::Action a) {
  if (d_) d_->route = a;
}

void ExchangeSummary::tunnelled(const stream::Connection& tunnel) {
  // Asked of the socket, before the exchange closes it.
  if (d_) d_->node = tunnel.remote_addr();
}

stream::Relayed* ExchangeSummary::relay_report() {
  // The pointer leads into this object, so the summary must outlive the relay that fills it.
  // Calling this also makes line() describe the end from the report instead of the result.
  return d_ ? &d_->relayed.emplace() : nullptr;
}

void ExchangeSummary::association_ended(const Error& control_end, std::uint64_t to_node,
                                        std::uint64_t from_node) {
  if (!d_) return;
  // The control connection's end is stored as a read failure of the client-to-node half, which
  // makes how_it_ended name the client.
  d_->relayed = stream::Relayed{{to_node, control_end, false}, {from_node, std::nullopt, false}};
}

std::string ExchangeSummary::line(const Result<void>& result) const {
  if (!d_) return {};
  const Details& d = *d_;
  std::string end;
  if (d.relayed) {
    // The report comes first because it tells which side ended the exchange, which the result
    // alone does not.
    end = how_it_ended(*d.relayed);
  } else if (d.route == routing::Action::block) {
    end = "refused by rule";
  } else {
    end = result ? "done" : "error: " + result.error().text();
  }
  const std::uint64_t up = d.relayed ? d.relayed->up.moved : 0;
  const std::uint64_t down = d.relayed ? d.relayed->down.moved : 0;
  std::string_view command = d.command == kCmdConnect        ? "CONNECT"
                             : d.command == kCmdUDPAssociate ? "UDP ASSOCIATE"
                                                             : "-";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(stream::Clock::now() - d.began);
  // The node label and its value are both empty without a tunnel, so no bare " node=" is left.
  return fmt::format("SOCKS5 {} {} route={}{}{} client->target={} target->client={} "
                     "duration={}ms end={}",
                     command, d.target.empty() ? "-" : d.target,
                     d.route ? routing::action_text(*d.route) : "-",
                     d.node.empty() ? "" : " node=", d.node, up, down, ms.count(), end);
}

}  // namespace zarvex::socks5
