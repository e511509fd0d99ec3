// Byte-building helpers for the SOCKS5 tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zarvex::socks5::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A length byte and the name.
inline Bytes name_bytes(const std::string& name) {
  Bytes out(name.begin(), name.end());
  out.insert(out.begin(), static_cast<std::uint8_t>(name.size()));
  return out;
}
inline Bytes be16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace zarvex::socks5::testing
