/*
 * Fixes the exact bytes of both UDP packet formats with tables of literal input and expected
 * output, then joins the tunnel encoder and parser in one round trip. The tables state bytes and
 * fields outright instead of deriving them from the code under test, so a mistake made alike in an
 * encoder and its parser still shows. A row without a wanted value expects a refusal, and only the
 * refusal itself is checked, not its text. The tests open no sockets and share no changing state.
 */
#include "core/internal/client/socks5/udp_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/client/socks5/testing/bytes.hpp"
#include "core/internal/transport/frame.hpp"

namespace zarvex::socks5 {
namespace {

using namespace testing;
using transport::frame_length;
// The sixteen address bytes of 2001:db8::1. The IPv6 rows expect this compressed spelling from the
// parsers and hand the same spelling to the encoder.
const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// With ATYP 1, four header bytes and four address bytes put the port at offset 8 and the payload
// at offset 10, so 10 bytes is the shortest IPv4 datagram accepted.
TEST(Socks5Datagram, ParseTable) {
  struct Row {
    const char* title;
    Bytes in;
    std::optional<UDPPacket> want;  // none: dropped
  };
  // Ports are big-endian: 0x1F, 0x90 is 31 * 256 + 144 = 8080. Among the refused rows, one name
  // announces 20 bytes but brings 10, and the short IPv6 row ends after 15 of its 16 address
  // bytes.
  const Row rows[] = {
      {"IPv4",
       {0, 0, 0, 1, 8, 8, 8, 8, 0, 53, 'h', 'i'},
       UDPPacket{1, 0, 1, "8.8.8.8", 53, {'h', 'i'}}},
      {"IPv4, empty payload",
       {0, 0, 0, 1, 8, 8, 8, 8, 0, 53},
       UDPPacket{1, 0, 1, "8.8.8.8", 53, {}}},
      // An 11-byte name: port in bytes 16 and 17, payload from byte 18.
      {"name of 11 bytes", cat({{0, 0, 0, 3}, name_bytes("example.com"), {0x30, 0x39, 'x'}}),
       UDPPacket{1, 0, 3, "example.com", 12345, {'x'}}},
      {"IPv6", cat({{0, 0, 0, 4}, kV6, {0x1F, 0x90, 1, 2, 3}}),
       UDPPacket{1, 0, 4, "2001:db8::1", 8080, {1, 2, 3}}},
      {"5 bytes", {0, 0, 0, 1, 8}, std::nullopt},
      {"reserved byte 0 set", {1, 0, 0, 1, 8, 8, 8, 8, 0, 53}, std::nullopt},
      {"reserved byte 1 set", {0, 1, 0, 1, 8, 8, 8, 8, 0, 53}, std::nullopt},
      {"fragment 1", {0, 0, 1, 1, 8, 8, 8, 8, 0, 53}, std::nullopt},
      {"address type 2", {0, 0, 0, 2, 8, 8, 8, 8, 0, 53}, std::nullopt},
      {"IPv4 without port", {0, 0, 0, 1, 8, 8, 8, 8, 0}, std::nullopt},
      {"name longer than datagram", cat({{0, 0, 0, 3, 20}, Bytes(10, 'a')}), std::nullopt},
      {"name without port", cat({{0, 0, 0, 3}, name_bytes("ab"), {0}}), std::nullopt},
      {"IPv6 short", cat({{0, 0, 0, 4}, Bytes(kV6.begin(), kV6.begin() + 15)}), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto p = parse_socks5_udp_request(row.in);
    // Ends the test at the first row whose outcome differs, so past this point a parsed packet
    // guarantees that row.want holds a value to compare with.
    ASSERT_EQ(p.has_value(), row.want.has_value()) << (p ? "" : p.error().text());
    if (p) {
      EXPECT_EQ(*p, *row.want);
    }
  }
}

TEST(Socks5Datagram, EncodeTable) {
  // The length of a name takes one byte, so 255 is the longest that fits; the row with 256 must
  // fail, not wrap round to length 0.
  const std::string name255(255, 'n');
  struct Row {
    const char* title;
    UDPPacket in;
    std::optional<Bytes> want;  // none: the encoding fails
  };
  const Row rows[] = {
      {"IPv4 with fragment copied",
       {1, 7, 1, "1.2.3.4", 53, {9}},
       Bytes{0, 0, 7, 1, 1, 2, 3, 4, 0, 53, 9}},
      {"name, port right after it",
       {1, 0, 3, "a.io", 443, {}},
       Bytes{0, 0, 0, 3, 4, 'a', '.', 'i', 'o', 1, 0xBB}},
      {"name of 255 bytes",
       {1, 0, 3, name255, 1, {}},
       cat({{0, 0, 0, 3}, name_bytes(name255), {0, 1}})},
      {"IPv6", {1, 0, 4, "2001:db8::1", 1, {}}, cat({{0, 0, 0, 4}, kV6, {0, 1}})},
      {"IPv4 text as IPv6 goes mapped",
       {1, 0, 4, "1.2.3.4", 1, {}},
       Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 1}},
      {"ATYP 1 with IPv6 text", {1, 0, 1, "::1", 1, {}}, std::nullopt},
      {"ATYP 1 with a name", {1, 0, 1, "example.com", 1, {}}, std::nullopt},
      {"name of 256 bytes", {1, 0, 3, std::string(256, 'n'), 1, {}}, std::nullopt},
      {"ATYP 4 with a name", {1, 0, 4, "example.com", 1, {}}, std::nullopt},
      {"ATYP 4 with a zone", {1, 0, 4, "fe80::1%eth0", 1, {}}, std::nullopt},
      {"ATYP 7", {1, 0, 7, "1.2.3.4", 1, {}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto out = encode_socks5_udp_response(row.in);
    ASSERT_EQ(out.has_value(), row.want.has_value());
    if (out) {
      EXPECT_EQ(*out, *row.want);
    }
  }
}

// This format has no reserved bytes: a three-byte header and four address bytes put the IPv4 port
// at offset 7 and the payload at offset 9.
TEST(UdpOverTcpPacket, ParseTable) {
  struct Row {
    const char* title;
    Bytes in;
    std::optional<UDPPacket> want;
  };
  // The short IPv6 row has 17 bytes after the header, one fewer than the 16 of address and 2 of
  // port need.
  const Row rows[] = {
      {"IPv4",
       {1, 0, 1, 9, 9, 9, 9, 0x13, 0x88, 'o', 'k'},
       UDPPacket{1, 0, 1, "9.9.9.9", 5000, {'o', 'k'}}},
      {"fragment byte is carried, not tested",
       {1, 5, 1, 9, 9, 9, 9, 0, 1},
       UDPPacket{1, 5, 1, "9.9.9.9", 1, {}}},
      // The port follows the name directly, as the relay itself writes it.
      {"name", cat({{1, 0, 3}, name_bytes("dns.google"), {0, 53, 0xAA}}),
       UDPPacket{1, 0, 3, "dns.google", 53, {0xAA}}},
      {"IPv6", cat({{1, 0, 4}, kV6, {0, 1}}), UDPPacket{1, 0, 4, "2001:db8::1", 1, {}}},
      {"3 bytes", {1, 0, 1}, std::nullopt},
      {"type 2", {2, 0, 1, 9, 9, 9, 9, 0, 1}, std::nullopt},
      {"IPv4 short", {1, 0, 1, 9, 9, 9}, std::nullopt},
      {"IPv4 without port", {1, 0, 1, 9, 9, 9, 9, 0}, std::nullopt},
      {"name past the end", {1, 0, 3, 5, 'a', 'b'}, std::nullopt},
      {"IPv6 short", cat({{1, 0, 4}, Bytes(17, 0)}), std::nullopt},
      {"ATYP 0", {1, 0, 0, 9, 9, 9, 9, 0, 1}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto p = parse_udp_over_tcp_packet(row.in);
    ASSERT_EQ(p.has_value(), row.want.has_value());
    if (p) {
      EXPECT_EQ(*p, *row.want);
    }
  }
}

TEST(UdpOverTcpPacket, FrameCarriesLengthTypeAndZeroFragment) {
  UDPPacket p{1, 9, 3, "a.b", 53, {1, 2}};  // the relay never sends a fragment number
  auto frame = encode_udp_over_tcp_frame(p);
  ASSERT_TRUE(frame);
  // The length 11 counts only what follows it: 3 header bytes, 1 for the name's length, 3 of name,
  // 2 of port and 2 of data.
  EXPECT_EQ(*frame, (Bytes{0, 0, 0, 11, 1, 0, 3, 3, 'a', '.', 'b', 0, 53, 1, 2}));
  EXPECT_EQ(frame_length(std::span(*frame).first<4>()), 11u);

  // The parser takes a packet without its length, so the first 4 bytes are skipped. Fragment 9
  // comes back as 0 because the encoder wrote 0.
  auto back = parse_udp_over_tcp_packet(std::span(*frame).subspan(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (UDPPacket{1, 0, 3, "a.b", 53, {1, 2}}));

  EXPECT_FALSE(encode_udp_over_tcp_frame(UDPPacket{1, 0, 1, "not-an-ip", 1, {}}));
  const Bytes big = {0x00, 0x01, 0x00, 0x00};
  // 0x00010000 is one more than kMaxPacketSize. frame_length gives the number as it stands;
  // refusing it is left to the reader that knows the limit.
  EXPECT_EQ(frame_length(std::span(big).first<4>()), 65536u);
}

}  // namespace
}  // namespace zarvex::socks5
