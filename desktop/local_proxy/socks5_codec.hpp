// Our SOCKS5 client's messages (RFC 1928): CONNECT only, no authentication. Pure, for the
// connector (socks5_client), its fuzz target and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/result.hpp"

namespace quorvane::local_proxy::socks5 {

using records::fail;
using records::Result;

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kAddressIpv4 = 0x01;
inline constexpr std::uint8_t kAddressDomain = 0x03;
inline constexpr std::uint8_t kAddressIpv6 = 0x04;
inline constexpr std::uint8_t kReplySucceeded = 0x00;
inline constexpr std::size_t kMaxDomain = 255;

// The greeting: version 5, one method, no authentication.
std::vector<std::uint8_t> encode_greeting();

// The CONNECT request; a host that reads as an IPv4 or IPv6 address goes as an address, any
// other as a domain name (more than 255 bytes fails).
Result<std::vector<std::uint8_t>> encode_connect(std::string_view host, std::uint16_t port);

// A reply read from the front of a byte buffer: how many bytes it took, zero when more are
// needed; a refusal or a malformed reply is an error text.
Result<std::size_t> parse_method_reply(std::span<const std::uint8_t> bytes);
Result<std::size_t> parse_connect_reply(std::span<const std::uint8_t> bytes);

// The connect reply's whole length, from its first kConnectReplyPrefix bytes; a refusal or a
// malformed reply is an error text. The shortest reply names an IPv4 address.
inline constexpr std::size_t kConnectReplyPrefix = 5;
inline constexpr std::size_t kShortestConnectReply = 4 + 4 + 2;
Result<std::size_t> connect_reply_length(std::span<const std::uint8_t, kConnectReplyPrefix> first);

}  // namespace quorvane::local_proxy::socks5
