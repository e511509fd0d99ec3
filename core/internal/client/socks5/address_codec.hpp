// The address field shared by SOCKS5 requests, replies, UDP datagrams and the tunnel's packet
// frames: ATYP, then 4 bytes, a length byte and a name, or 16 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/result/result.hpp"

namespace zarvex::socks5 {

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
inline constexpr std::size_t kIPv4Size = 4;
inline constexpr std::size_t kIPv6Size = 16;
inline constexpr std::size_t kMaxNameSize = 255;

// Text of 16 address bytes in the standard form; an IPv4-mapped address prints dotted.
std::string ipv6_text(std::span<const std::uint8_t, kIPv6Size> bytes);
std::string ipv4_text(std::span<const std::uint8_t, kIPv4Size> bytes);

// The four bytes of an IPv4 address text (an IPv4-mapped IPv6 text counts), or none.
std::optional<std::array<std::uint8_t, kIPv4Size>> ipv4_bytes(std::string_view text);

// Appends the address (without ATYP) in the form its type asks for. Fails for an ATYP 1 text
// that is not IPv4, a name over 255 bytes, an ATYP 4 text that is no address, another ATYP.
Result<void> append_address(std::vector<std::uint8_t>& out, std::uint8_t atyp,
                            std::string_view address);

// The address that starts at in[0] for the given ATYP, with its encoded size.
struct DecodedAddress {
  std::string text;
  std::size_t size = 0;
};
// Fails with ErrorKind::invalid for an unknown ATYP; returns a size past `in` when the bytes
// are short (the caller decides whether more may come).
Result<DecodedAddress> decode_address(std::span<const std::uint8_t> in, std::uint8_t atyp);

inline std::uint16_t read_be16(std::span<const std::uint8_t> in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace zarvex::socks5
