// A KCP conversation over one UDP socket as a Connection. The peer side of a conversation is
// the same code with the same conv, so tests can stand up both ends.
#pragma once

#include <cstdint>

#include <boost/asio/ip/udp.hpp>

#include "core/internal/transport/transport.hpp"
#include "core/internal/transport/kcp/kcp_transport.hpp"

namespace zarvex::transport::kcp {

// Takes an open, bound socket; every datagram not from `remote` is ignored. The connection
// runs on the socket's executor, which must run one handler at a time (a strand, or an
// io_context run by one thread).
Result<ConnectionPtr> open_conversation(asio::ip::udp::socket socket,
                                        asio::ip::udp::endpoint remote, std::uint32_t conv,
                                        const KCPOptions& options);

// FEC counters of a connection made by open_conversation (zero for other connections).
struct FecStats {
  std::uint64_t parity_packets = 0;
  std::uint64_t recovered = 0;
  std::uint64_t errors = 0;
  std::uint64_t retransmissions = 0;  // KCP's own, for comparison
};
FecStats fec_stats(const Connection& c);

}  // namespace zarvex::transport::kcp
