// SOCKS5 (RFC 1928) negotiation and request messages as pure parsers and encoders. The
// parsers take the bytes received so far and either finish, fail, or name how many bytes
// they need in all, so the reader never takes a byte past the message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/pkg/result/result.hpp"

namespace zarvex::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kMethodNoAuth = 0;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUDPAssociate = 3;
inline constexpr std::uint8_t kRepSucceeded = 0;
inline constexpr std::uint8_t kRepGeneralFailure = 1;
inline constexpr std::size_t kReplySize = 10;

// A stream parser's outcome: a value and the bytes it took, or the number of bytes needed in
// all before it can go on (always more than it was given).
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::size_t size = 0;
};

struct Greeting {
  bool offers_no_auth = false;  // method 0 is among the offered methods

  friend bool operator==(const Greeting&, const Greeting&) = default;
};

struct Request {
  std::uint8_t version = kVersion;
  std::uint8_t command = 0;
  std::uint8_t address_type = 0;
  std::string address;  // dotted IPv4, the name as sent, or IPv6 text
  std::uint16_t port = 0;

  friend bool operator==(const Request&, const Request&) = default;
};

// VER NMETHODS METHODS...; fails with "不支持的 SOCKS 版本: {}".
Result<Parsed<Greeting>> parse_greeting(std::span<const std::uint8_t> in);

// VER CMD RSV ATYP DST.ADDR DST.PORT; checks VER, RSV, CMD (1 or 3), ATYP in that order.
Result<Parsed<Request>> parse_request(std::span<const std::uint8_t> in);

// A name that a C string would cut short is refused rather than passed on to the router,
// the resolver and the node, which would each read a different name.
Result<void> check_target(const Request& r);

// 05 METHOD.
std::array<std::uint8_t, 2> encode_method_choice(std::uint8_t method);

// 05 REP 00 01, the target's IPv4 address (0.0.0.0 for a name or another IPv6 address), its
// port: the reply names the target rather than a bound address.
std::array<std::uint8_t, kReplySize> encode_reply(std::uint8_t rep, const Request& target);

// 05 00 00 01 and the UDP relay's address (127.0.0.1 when it is not IPv4) and port.
std::array<std::uint8_t, kReplySize> encode_udp_reply(std::string_view relay_ip,
                                                      std::uint16_t relay_port);

}  // namespace zarvex::socks5
