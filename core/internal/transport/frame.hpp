// The node connection's framing: a 4-byte big-endian length, then that many bytes of payload.
// The tunnel's handshake messages and the UDP relay's packets both travel in it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/internal/transport/transport.hpp"

namespace zarvex::transport {

inline constexpr std::size_t kFrameLengthSize = 4;

inline std::array<std::uint8_t, kFrameLengthSize> encode_frame_length(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

inline std::uint32_t frame_length(std::span<const std::uint8_t, kFrameLengthSize> in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
         (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// Reads one frame into `payload`, whose storage is reused from frame to frame. A length above
// `max_size` fails with ErrorKind::invalid before any payload is read.
asio::awaitable<Result<void>> read_frame(Connection& conn, std::vector<std::uint8_t>& payload,
                                         std::uint32_t max_size);

// The length, then the payload, as two writes.
asio::awaitable<Result<void>> write_frame(Connection& conn, std::span<const std::uint8_t> payload);

}  // namespace zarvex::transport
