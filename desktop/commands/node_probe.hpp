// Whether the running tunnel reaches its node: one SOCKS5 CONNECT through the core's entry to the
// connectivity check's host, which the core's routing sends through the tunnel in both smart
// modes. The core answers success only once the node has accepted its handshake, and refuses only
// after its own dials to the node have failed in a row; nothing is sent after the reply. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "desktop/records/result.hpp"

namespace quorvane::commands {

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 80;
};

// The host and port of an http(s) URL (the connectivity check's); www.gstatic.com:80 when it
// names none.
ProbeTarget probe_target(std::string_view url);

// Succeeds once the core's SOCKS5 entry on 127.0.0.1:socks_port has connected `target` through
// the node within `limit`; otherwise the error says why (the core's refusal, no answer in time,
// or an entry that does not take the connection).
records::Result<void> probe_node(std::uint16_t socks_port, const ProbeTarget& target,
                                 std::chrono::milliseconds limit);

}  // namespace quorvane::commands
