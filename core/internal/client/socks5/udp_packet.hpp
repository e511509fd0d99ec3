// The two datagram formats of a UDP association: the SOCKS5 UDP datagram between the local
// application and the relay (RFC 1928 section 7), and the length-framed packet in the tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/pkg/result/result.hpp"

namespace zarvex::socks5 {

inline constexpr std::uint8_t kPacketTypeUDP = 1;
// A receiver takes frames of at most this many bytes; a longer one ends the tunnel's reading.
inline constexpr std::size_t kMaxPacketSize = 65535;

struct UDPPacket {
  std::uint8_t type = kPacketTypeUDP;
  std::uint8_t fragment = 0;
  std::uint8_t address_type = 0;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const UDPPacket&, const UDPPacket&) = default;
};

// RSV(2)=0 FRAG=0 ATYP ADDR PORT DATA; fragments are refused. The result has type 1.
Result<UDPPacket> parse_socks5_udp_request(std::span<const std::uint8_t> in);
// RSV(2)=0 FRAG ATYP ADDR PORT DATA, FRAG taken from the packet.
Result<std::vector<std::uint8_t>> encode_socks5_udp_response(const UDPPacket& p);

// The packet inside a frame (without the length): TYPE=1 FRAG ATYP ADDR PORT DATA.
Result<UDPPacket> parse_udp_over_tcp_packet(std::span<const std::uint8_t> in);
// The whole frame: 4-byte big-endian length, then TYPE=1 FRAG=0 ATYP ADDR PORT DATA.
Result<std::vector<std::uint8_t>> encode_udp_over_tcp_frame(const UDPPacket& p);

}  // namespace zarvex::socks5
