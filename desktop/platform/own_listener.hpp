// Whether this process itself listens on a loopback TCP port.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane::platform {

// True when one of this process's sockets listens on 127.0.0.1 (or any IPv4 address) at `port`.
bool listening_here(std::uint16_t port);

// Polls listening_here until it holds or `limit` has passed.
bool wait_until_listening_here(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace quorvane::platform
