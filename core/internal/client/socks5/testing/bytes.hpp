// Byte-building and printing helpers for the SOCKS5 tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "core/internal/client/socks5/request.hpp"
#include "core/internal/client/socks5/udp_packet.hpp"

namespace zarvex::socks5::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A length byte and the name.
inline Bytes name_bytes(const std::string& name) {
  // The length must fit in one byte, so a name may have at most 255 bytes. "ab" becomes 02 61 62.
  Bytes out(name.begin(), name.end());
  out.insert(out.begin(), static_cast<std::uint8_t>(name.size()));
  return out;
}
inline Bytes be16(std::uint16_t v) {
  // High byte first, as network order asks: 443 is 0x01BB and gives 01 BB.
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace zarvex::socks5::testing

namespace zarvex::socks5 {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to sit in the
// namespace of Request and UDPPacket, not in testing.
inline void PrintTo(const Request& r, std::ostream* os) {
  *os << fmt::format("{{cmd {} atyp {} \"{}\" port {}}}", r.command, r.address_type, r.address,
                     r.port);
}
// Shows the payload's size only, which keeps failure messages short.
inline void PrintTo(const UDPPacket& p, std::ostream* os) {
  *os << fmt::format("{{type {} frag {} atyp {} \"{}\" port {} data {} bytes}}", p.type, p.fragment,
                     p.address_type, p.address, p.port, p.data.size());
}

}  // namespace zarvex::socks5
