/*
 * Parses the SOCKS5 greeting and request from the start of a stream and encodes the replies. The
 * parsers keep no state between calls: when one returns a size without a value, the caller reads
 * up to that size and calls again with the bytes from the beginning. The size grows in steps, from
 * the fixed header to the parts whose length it reveals.
 */
#include "core/internal/client/socks5/request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/internal/client/socks5/address_codec.hpp"

namespace zarvex::socks5 {

namespace {

constexpr std::size_t kGreetingHeader = 2;
constexpr std::size_t kRequestHeader = 4;
constexpr std::size_t kPortSize = 2;

// Not an error: the missing value tells the caller that more bytes are needed, and total counts
// from the start of the message.
template <typename T>
Result<Parsed<T>> need(std::size_t total) {
  return Parsed<T>{std::nullopt, total};
}

Error unsupported_version(std::uint8_t v) {
  return Error(fmt::format("不支持的 SOCKS 版本: {}", v), ErrorKind::invalid);
}

std::array<std::uint8_t, kReplySize> reply_bytes(std::uint8_t rep, std::array<std::uint8_t, 4> ip,
                                                 std::uint16_t port) {
  // The port goes high byte first: 443 is 0x01BB, so the last two bytes are 0x01 and 0xBB.
  return {kVersion,
          rep,
          0x00,
          kAtypIPv4,
          ip[0],
          ip[1],
          ip[2],
          ip[3],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

}  // namespace

Result<Parsed<Greeting>> parse_greeting(std::span<const std::uint8_t> in) {
  if (in.size() < kGreetingHeader) return need<Greeting>(kGreetingHeader);
  if (in[0] != kVersion) return fail(unsupported_version(in[0]));
  // For 5 3 2 1 0 the count byte is 3, so the message takes 2 + 3 = 5 bytes. A count of 0 is
  // complete after two bytes and offers nothing.
  std::size_t total = kGreetingHeader + in[1];
  if (in.size() < total) return need<Greeting>(total);
  auto methods = in.subspan(kGreetingHeader, in[1]);
  Greeting g{std::find(methods.begin(), methods.end(), kMethodNoAuth) != methods.end()};
  return Parsed<Greeting>{g, total};
}

Result<Parsed<Request>> parse_request(std::span<const std::uint8_t> in) {
  if (in.size() < kRequestHeader) return need<Request>(kRequestHeader);
  Request r;
  r.version = in[0];
  r.command = in[1];
  r.address_type = in[3];
  // These checks need only the four header bytes, so a bad request fails before its address is
  // waited for.
  if (r.version != kVersion) return fail(unsupported_version(r.version));
  if (in[2] != 0) return fail("保留字段不为 0", ErrorKind::invalid);
  if (r.command != kCmdConnect && r.command != kCmdUDPAssociate)
    return fail(fmt::format("不支持的命令: {}", r.command), ErrorKind::invalid);
  auto addr = decode_address(in.subspan(kRequestHeader), r.address_type);
  if (!addr) return fail(addr.error());
  std::size_t total = kRequestHeader + addr->size;
  // For a name this first asks for its length byte, then for the name.
  if (in.size() < total) return need<Request>(total);
  total += kPortSize;
  if (in.size() < total) return need<Request>(total);
  // The decoded text is used only here, once the length checks have shown that the whole address
  // and port are in.
  r.address = std::move(addr->text);
  // Taken at total - 2 and not from the end of the input, which may hold bytes after the message.
  r.port = read_be16(in.subspan(total - kPortSize));
  return Parsed<Request>{std::move(r), total};
}

Result<void> check_target(const Request& r) {
  // parse_request accepts such a name, so this check has to run before the address is used. Only
  // names are checked, as the other address types arrive as binary and are turned into text by the
  // decoder.
  if (r.address_type == kAtypDomain && r.address.find('\0') != std::string::npos)
    return fail("域名包含空字符", ErrorKind::invalid);
  return {};
}

std::array<std::uint8_t, 2> encode_method_choice(std::uint8_t method) {
  return {kVersion, method};
}

std::array<std::uint8_t, kReplySize> encode_reply(std::uint8_t rep, const Request& target) {
  return reply_bytes(rep, ipv4_bytes(target.address).value_or(std::array<std::uint8_t, 4>{}),
                     target.port);
}

std::array<std::uint8_t, kReplySize> encode_udp_reply(std::string_view relay_ip,
                                                      std::uint16_t relay_port) {
  return reply_bytes(kRepSucceeded,
                     ipv4_bytes(relay_ip).value_or(std::array<std::uint8_t, 4>{127, 0, 0, 1}),
                     relay_port);
}

}  // namespace zarvex::socks5
