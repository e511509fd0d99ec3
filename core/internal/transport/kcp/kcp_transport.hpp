// The "kcp" node transport: one KCP conversation per tunnel over its own UDP socket, framed
// with the nodes' forward error correction (10 data and 3 parity shards, no encryption).
// KCP has no end of stream: close_write() does nothing.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/internal/transport/transport.hpp"

namespace zarvex::transport::kcp {

using namespace std::chrono_literals;

struct KCPOptions {
  std::uint32_t mtu = 1350;  // the whole UDP payload, FEC header included
  std::uint32_t send_window = 1024;
  std::uint32_t receive_window = 1024;
  bool nodelay = true;
  std::uint32_t interval_ms = 10;  // the engine's update period
  std::uint32_t fast_resend = 2;   // resend after this many later acks
  bool no_congestion = true;
  bool stream = true;
  int data_shards = 10;
  int parity_shards = 3;
  // SO_RCVBUF and SO_SNDBUF of the UDP socket (the kernel caps them at net.core.*mem_max).
  // A whole window of datagrams (1024 and their parity) must fit: with the default ~200 KB
  // a burst from the node overflows the receive buffer and every drop costs a resend.
  int socket_buffer = 4 << 20;
  // Transmissions of one segment without an ack after which the link is dead and the
  // connection fails.
  std::uint32_t dead_link = 20;
  // As the tcp transport: set before every read and every write, so a silent node cannot
  // hold a tunnel, its socket and its timer forever.
  Clock::duration read_timeout = 300s;
  Clock::duration write_timeout = 30s;
};

class KCPTransport : public Transport {
 public:
  explicit KCPTransport(KCPOptions options = {}) : options_(options) {}
  // Sends nothing: only an unresolvable address or a socket failure fails the dial; a node
  // that does not answer shows in the first read. The deadline is not used.
  asio::awaitable<Result<ConnectionPtr>> dial(std::string address, TimePoint deadline) override;
  Protocol protocol() const override { return "kcp"; }

 private:
  KCPOptions options_;
};

}  // namespace zarvex::transport::kcp
