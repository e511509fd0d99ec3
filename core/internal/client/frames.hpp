// Frames on the node connection: a 4-byte big-endian length, then the payload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/internal/client/protocol.hpp"
#include "core/internal/transport/connection.hpp"

namespace zarvex::client {

// A frame: the 4-byte big-endian length, then the payload, as two writes.
boost::asio::awaitable<Result<void>> send_frame(transport::Connection& conn,
                                                std::span<const std::uint8_t> payload);
// Reads one frame of at most kMaxFrameSize bytes.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_frame(
    transport::Connection& conn);

}  // namespace zarvex::client
