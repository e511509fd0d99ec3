#include "core/internal/client/socks5/address_codec.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace zarvex::socks5 {

namespace {

bool is_v4_mapped(std::span<const std::uint8_t, kIPv6Size> b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

// inet_pton without zones: a zone would be dropped silently by the byte form.
bool parse_v6(std::string_view text, std::array<std::uint8_t, kIPv6Size>& out) {
  // inet_pton reads a C string, so text after an embedded NUL would be ignored and "::1\0x"
  // accepted as ::1. The explicit length 2 keeps the NUL in the search set.
  if (text.size() > 64 || text.find_first_of(std::string_view("%\0", 2)) != text.npos) return false;
  std::string s(text);
  return ::inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

bool parse_v4(std::string_view text, std::array<std::uint8_t, kIPv4Size>& out) {
  if (text.size() > 15 || text.find('\0') != text.npos) return false;
  std::string s(text);
  return ::inet_pton(AF_INET, s.c_str(), out.data()) == 1;
}

}  // namespace

std::string ipv4_text(std::span<const std::uint8_t, kIPv4Size> b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string ipv6_text(std::span<const std::uint8_t, kIPv6Size> b) {
  if (is_v4_mapped(b)) return ipv4_text(b.subspan<12, 4>());
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // The longest run of at least two zero groups becomes "::"; the first one wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run, less the step the loop makes itself. For 2001:db8::1 the run
      // starts at 2 with length 5, so i becomes 6 and the loop goes on at group 7.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due, and an all-zero address stays just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

std::optional<std::array<std::uint8_t, kIPv4Size>> ipv4_bytes(std::string_view text) {
  std::array<std::uint8_t, kIPv4Size> v4{};
  if (parse_v4(text, v4)) return v4;
  std::array<std::uint8_t, kIPv6Size> v6{};
  if (parse_v6(text, v6) && is_v4_mapped(v6)) {
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
    return v4;
  }
  return std::nullopt;
}

Result<void> append_address(std::vector<std::uint8_t>& out, std::uint8_t atyp,
                            std::string_view address) {
  switch (atyp) {
    case kAtypIPv4: {
      auto v4 = ipv4_bytes(address);
      // Failing before the insert leaves the caller's buffer as it was.
      if (!v4) return fail(fmt::format("invalid IPv4 address: {}", address), ErrorKind::invalid);
      out.insert(out.end(), v4->begin(), v4->end());
      return {};
    }
    case kAtypDomain:
      // The length travels in one byte, so 256 would wrap to 0. An empty name passes and is
      // written as a single zero byte.
      if (address.size() > kMaxNameSize)
        return fail(fmt::format("domain name too long: {} bytes", address.size()),
                    ErrorKind::invalid);
      out.push_back(static_cast<std::uint8_t>(address.size()));
      out.insert(out.end(), address.begin(), address.end());
      return {};
    case kAtypIPv6: {
      std::array<std::uint8_t, kIPv6Size> v6{};
      std::array<std::uint8_t, kIPv4Size> v4{};
      if (parse_v4(address, v4)) {  // an IPv4 text goes out in its mapped form
        v6[10] = v6[11] = 0xff;
        std::copy(v4.begin(), v4.end(), v6.begin() + 12);
      } else if (!parse_v6(address, v6)) {
        return fail(fmt::format("invalid IPv6 address: {}", address), ErrorKind::invalid);
      }
      out.insert(out.end(), v6.begin(), v6.end());
      return {};
    }
    default:
      return fail(fmt::format("不支持的地址类型: {}", atyp), ErrorKind::invalid);
  }
}

Result<DecodedAddress> decode_address(std::span<const std::uint8_t> in, std::uint8_t atyp) {
  DecodedAddress a;
  switch (atyp) {
    case kAtypIPv4:
      a.size = kIPv4Size;
      if (in.size() >= a.size) a.text = ipv4_text(in.first<kIPv4Size>());
      return a;
    case kAtypDomain:
      if (in.empty()) {
        // Without the length byte the real size is unknown, so only that byte is asked for. Once
        // it is there, a length of 5 gives size 6.
        a.size = 1;
        return a;
      }
      a.size = 1 + std::size_t{in[0]};
      // The size is set before this check, so short input yields empty text together with the size
      // needed.
      if (in.size() >= a.size) a.text.assign(reinterpret_cast<const char*>(in.data()) + 1, in[0]);
      return a;
    case kAtypIPv6:
      a.size = kIPv6Size;
      if (in.size() >= a.size) a.text = ipv6_text(in.first<kIPv6Size>());
      return a;
    default:
      return fail(fmt::format("不支持的地址类型: {}", atyp), ErrorKind::invalid);
  }
}

}  // namespace zarvex::socks5
