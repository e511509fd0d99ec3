// The node protocol's messages and frames: the exact MessagePack bytes the client writes and
// the reader of the node's handshake reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/result/result.hpp"

namespace zarvex::client {

inline constexpr std::uint32_t kMaxFrameSize = 1048576;
inline constexpr std::size_t kRandomKeySize = 16;

// Map of "token" and "random_key" (Base64 of the 16 key bytes), in that order.
std::vector<std::uint8_t> encode_handshake_request(std::string_view token,
                                                   std::span<const std::uint8_t> key);

struct TargetInfo {
  std::string address;
  std::uint16_t port = 0;
  std::uint8_t command = 0;        // 1 CONNECT, 3 UDP ASSOCIATE
  std::uint8_t protocol_type = 0;  // 1 for UDP ASSOCIATE
};
// Map of "address", "port" (always 0xcd), "command" and "protocol_type" (always 0xcc).
std::vector<std::uint8_t> encode_target_info(const TargetInfo& t);

struct HandshakeResponse {
  bool success = false;
  std::string message;
};
// Any key order; other keys are skipped.
Result<HandshakeResponse> parse_handshake_response(std::span<const std::uint8_t> payload);

}  // namespace zarvex::client
