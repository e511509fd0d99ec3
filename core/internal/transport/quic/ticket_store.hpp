// TLS session tickets for later dials of a QUIC transport. Internal to the "quic" transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarvex::transport::quic {

// TLS session tickets the nodes issued, by node address, to resume on later dials: a resumed
// handshake is still authenticated (by the key of a handshake that verified the pinned
// certificate) but spares the node its certificate signature, the costliest step of a fresh
// connection. A ticket is used once; a few are kept per node for dials at the same time.
class TicketStore {
 public:
  std::vector<std::uint8_t> take(const std::string& node);
  void put(const std::string& node, std::vector<std::uint8_t> ticket);

 private:
  static constexpr std::size_t kPerNode = 8;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::vector<std::uint8_t>>> tickets_;
};

}  // namespace zarvex::transport::quic
