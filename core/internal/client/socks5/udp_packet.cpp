/*
 * Converts UDP packets between UDPPacket and two wire forms: the SOCKS5 datagram and the
 * length-prefixed frame used over TCP. The forms differ only in their headers, so each public
 * function handles its own and leaves address, port and payload to a shared pair of helpers.
 * Errors come back as results, not exceptions.
 */
#include "core/internal/client/socks5/udp_packet.hpp"

#include <fmt/format.h>

#include "core/internal/client/socks5/address_codec.hpp"
#include "core/internal/transport/frame.hpp"

namespace zarvex::socks5 {

namespace {

constexpr std::size_t kPortSize = 2;

Error malformed(std::string_view what) {
  return Error(std::string(what), ErrorKind::invalid);
}

// ATYP ADDR PORT DATA from `in` into p.
Result<void> parse_target_and_data(std::span<const std::uint8_t> in, UDPPacket& p) {
  // Needs at least one byte; the size checks in both callers see to that.
  p.address_type = in[0];
  auto rest = in.subspan(1);
  auto addr = decode_address(rest, p.address_type);
  if (!addr) return fail(addr.error());
  // Checked before the port is read. With a 4-byte address, 6 bytes are enough and leave an empty
  // payload.
  if (rest.size() < addr->size + kPortSize) return fail(malformed("packet too short"));
  p.address = std::move(addr->text);
  p.port = read_be16(rest.subspan(addr->size));
  auto data = rest.subspan(addr->size + kPortSize);
  p.data.assign(data.begin(), data.end());
  return {};
}

// May leave part of the packet in out when the address is rejected; both callers then discard the
// buffer.
Result<void> append_target_and_data(std::vector<std::uint8_t>& out, const UDPPacket& p) {
  out.push_back(p.address_type);
  if (auto r = append_address(out, p.address_type, p.address); !r) return r;
  append_be16(out, p.port);
  out.insert(out.end(), p.data.begin(), p.data.end());
  return {};
}

}  // namespace

Result<UDPPacket> parse_socks5_udp_request(std::span<const std::uint8_t> in) {
  // RSV RSV FRAG ATYP and at least the address's first byte.
  if (in.size() < 6) return fail(malformed("datagram too short"));
  if (in[0] != 0 || in[1] != 0) return fail(malformed("reserved bytes not 0"));
  if (in[2] != 0) return fail(malformed("fragments are not supported"));
  UDPPacket p;
  if (auto r = parse_target_and_data(in.subspan(3), p); !r) return fail(r.error());
  return p;
}

Result<std::vector<std::uint8_t>> encode_socks5_udp_response(const UDPPacket& p) {
  std::vector<std::uint8_t> out;
  // The second 1 allows for a name's length byte; this is only a reservation, not the final size.
  out.reserve(3 + 1 + 1 + p.address.size() + kPortSize + p.data.size());
  out.insert(out.end(), {0, 0, p.fragment});
  if (auto r = append_target_and_data(out, p); !r) return fail(r.error());
  return out;
}

Result<UDPPacket> parse_udp_over_tcp_packet(std::span<const std::uint8_t> in) {
  // Type, fragment, ATYP and one address byte. The frame's length prefix must already be removed.
  if (in.size() < 4) return fail(malformed("packet too short"));
  if (in[0] != kPacketTypeUDP) return fail(malformed(fmt::format("packet type {}", in[0])));
  UDPPacket p;
  p.type = in[0];
  p.fragment = in[1];
  if (auto r = parse_target_and_data(in.subspan(2), p); !r) return fail(r.error());
  return p;
}

Result<std::vector<std::uint8_t>> encode_udp_over_tcp_frame(const UDPPacket& p) {
  using transport::kFrameLengthSize;
  // Leaves room for the length, which is known only once the rest is written. It doesn't count
  // itself: an IPv4 packet with 4 data bytes has length 2 + 1 + 4 + 2 + 4 = 13.
  std::vector<std::uint8_t> out(kFrameLengthSize);
  out.reserve(kFrameLengthSize + 2 + 1 + 1 + p.address.size() + kPortSize + p.data.size());
  out.insert(out.end(), {kPacketTypeUDP, 0});
  if (auto r = append_target_and_data(out, p); !r) return fail(r.error());
  auto head = transport::encode_frame_length(static_cast<std::uint32_t>(out.size() - kFrameLengthSize));
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

}  // namespace zarvex::socks5
