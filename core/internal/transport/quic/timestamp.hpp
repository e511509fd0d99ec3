// Time as ngtcp2 keeps it: nanoseconds of the steady clock. The session's policies are given
// the time rather than reading the clock, so their tests choose it.
#pragma once

#include <chrono>
#include <cstdint>

namespace zarvex::transport::quic {

using Timestamp = std::uint64_t;
inline constexpr Timestamp kNever = UINT64_MAX;

constexpr Timestamp after(Timestamp t, std::chrono::nanoseconds d) {
  return t + static_cast<Timestamp>(d.count());
}

}  // namespace zarvex::transport::quic
