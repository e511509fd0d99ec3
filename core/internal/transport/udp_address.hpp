// The UDP address a datagram transport (kcp, quic) dials, from the node's "host:port".
#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "core/internal/transport/transport.hpp"

namespace zarvex::transport {

// An IP literal as it is; a name through the resolver off the I/O threads, its first IPv4
// address when it has one, as Go's net.ResolveUDPAddr picks. Errors: "address x: missing
// port in address", "address x: invalid port", "lookup host: no such host".
asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_udp(std::string address);

}  // namespace zarvex::transport
