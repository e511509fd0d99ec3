// Reads until the buffer is full: the SOCKS5 messages and the tunnel's frames may arrive in
// any number of pieces.
#pragma once

#include <cstdint>
#include <span>

#include "core/internal/transport/connection.hpp"

namespace zarvex::socks5 {

boost::asio::awaitable<Result<void>> read_exact(transport::Connection& conn,
                                                std::span<std::uint8_t> buf);

}  // namespace zarvex::socks5
