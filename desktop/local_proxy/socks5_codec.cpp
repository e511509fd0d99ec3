/*
 * Builds the messages a SOCKS5 client sends and measures the replies it gets, with no I/O of its
 * own. The encoders return complete messages. The parsers look at the front of a buffer and give a
 * length, zero while bytes are lacking, or an error. check_reply_start and connect_reply_length
 * hold the rules for a connect reply, so a caller that reads the exact prefix first and one that
 * passes a growing buffer get the same verdict.
 */
#include "desktop/local_proxy/socks5_codec.hpp"

#include <arpa/inet.h>

#include <array>

namespace quorvane::local_proxy::socks5 {
namespace {

std::string_view reply_text(std::uint8_t code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown reply code";
  }
}

Result<void> check_reply_start(std::uint8_t version, std::uint8_t reply) {
  if (version != kVersion) return fail("invalid SOCKS version " + std::to_string(version));
  if (reply != kReplySucceeded) {
    return fail("SOCKS5 connect refused: " + std::string(reply_text(reply)) + " (" +
                std::to_string(reply) + ")");
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_greeting() {
  return {kVersion, 1, kMethodNoAuth};
}

Result<std::vector<std::uint8_t>> encode_connect(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out{kVersion, kCommandConnect, 0x00};
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string text(host);
  std::array<std::uint8_t, 16> address{};
  if (inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
    out.push_back(kAddressIpv4);
    // An IPv4 address fills only the first 4 of the array's 16 bytes.
    out.insert(out.end(), address.begin(), address.begin() + 4);
  } else if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    out.push_back(kAddressIpv6);
    out.insert(out.end(), address.begin(), address.end());
  } else {
    // Checked before the cast below, which would otherwise cut a length of 256 down to 0.
    if (host.size() > kMaxDomain) {
      return fail("domain name too long: " + std::to_string(host.size()) + " bytes");
    }
    out.push_back(kAddressDomain);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 443 becomes 1, 187.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

Result<std::size_t> parse_method_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return 0;
  if (bytes[0] != kVersion) return fail("invalid SOCKS version " + std::to_string(bytes[0]));
  if (bytes[1] != kMethodNoAuth) return fail("no acceptable authentication method");
  return 2;
}

Result<std::size_t> connect_reply_length(std::span<const std::uint8_t, kConnectReplyPrefix> first) {
  if (auto ok = check_reply_start(first[0], first[1]); !ok) return fail(ok.error());
  switch (first[3]) {
    case kAddressIpv4: return 4 + 4 + 2;
    case kAddressIpv6: return 4 + 16 + 2;
    // The fifth byte is the name's length, which is why the prefix is five bytes long: a 3-byte
    // name gives 4 + 1 + 3 + 2 = 10.
    case kAddressDomain: return 4 + 1 + first[4] + 2;
    default: return fail("invalid address type " + std::to_string(first[3]));
  }
}

Result<std::size_t> parse_connect_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return 0;
  if (bytes.size() < kConnectReplyPrefix) {
    // A refusal is known from its first two bytes.
    if (auto ok = check_reply_start(bytes[0], bytes[1]); !ok) return fail(ok.error());
    return 0;
  }
  auto need = connect_reply_length(bytes.first<kConnectReplyPrefix>());
  if (!need) return fail(need.error());
  // Bytes beyond the reply are left to the caller, since only the reply's own length is returned.
  if (bytes.size() < *need) return 0;
  return *need;
}

}  // namespace quorvane::local_proxy::socks5
