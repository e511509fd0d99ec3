/*
 * Turns the first bytes of a client's connection into a ProxyRequest, with no I/O and nothing kept
 * between calls, so after need_more the caller passes everything read so far again, not just the
 * new bytes. The head is located, decoded and split, then tested in a fixed order: word count,
 * folded lines, CONNECT, scheme, Host; the first test that settles the request returns. A CONNECT
 * target and a Host value share one host and port splitter and differ only in the default port.
 */
#include "desktop/local_proxy/request.hpp"

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "desktop/text/utf8.hpp"

namespace quorvane::local_proxy {
namespace {

// The end of the header block: after the first empty line ("\r\n\r\n" or "\n\n", or mixed).
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes) {
  // For "A\r\n\r\nB" the '\n' at index 2 is followed by '\r' and '\n', so the result is 5, the
  // index of 'B'.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    std::size_t next = i + 1;
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
  }
  return std::nullopt;
}

bool starts_with_host(std::string_view line) {
  constexpr std::string_view kName = "host:";
  if (line.size() < kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    const char c = line[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kName[i]) return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string copy(text);
  std::uint8_t address[16];
  return inet_pton(AF_INET6, copy.c_str(), address) == 1;
}

void split_host_port(std::string_view value, std::uint16_t fallback, ProxyRequest& out) {
  // "[2001:db8::1]:8443": the address without its brackets, so that it goes to SOCKS5 as one.
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    const auto after = close == std::string_view::npos ? value : value.substr(close + 1);
    if (close != std::string_view::npos && is_ipv6_literal(value.substr(1, close - 1)) &&
        (after.empty() || after.front() == ':')) {
      out.host = std::string(value.substr(1, close - 1));
      out.port = after.empty() ? fallback : parse_port(after.substr(1), fallback);
      return;
    }
  }
  // The last colon divides: "example.org:8080" gives port 8080, "example.org:" the fallback.
  // Bracketed text that is not an IPv6 literal also lands here and keeps its brackets.
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(value);
    out.port = fallback;
  } else {
    out.host = std::string(value.substr(0, colon));
    out.port = parse_port(value.substr(colon + 1), fallback);
  }
}

// An absolute-form target ("scheme:..."): its scheme; none for any other form.
std::optional<std::string> scheme_of(std::string_view target) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !is_alpha(target.front())) return std::nullopt;
  std::string scheme;
  for (const char c : target) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::nullopt;
}

// A header line that begins with a blank continues the one before it: obsolete line folding,
// which a server may read as either.
bool has_folded_line(const std::vector<std::string_view>& lines) {
  // Starts at 1: the request line has no line before it to continue.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty() && (lines[i].front() == ' ' || lines[i].front() == '\t')) return true;
  }
  return false;
}

}  // namespace

std::uint16_t parse_port(std::string_view text, std::uint16_t fallback) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fallback;
    // Testing after every digit keeps the value at or below 655359, so long digit strings cannot
    // overflow 32 bits.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

ProxyRequest parse_proxy_request(std::span<const std::uint8_t> bytes, bool complete) {
  ProxyRequest out;
  const auto head_end = find_head_end(bytes);
  if (!head_end && !complete) return out;  // need_more
  out.head_size = head_end.value_or(bytes.size());

  const auto head = bytes.first(out.head_size);
  // head_size counts raw bytes, since decoding may change the length. The result holds std::string
  // copies because this buffer ends with the call.
  const std::string decoded =
      text::decode_utf8_lossy({reinterpret_cast<const char*>(head.data()), head.size()});
  const auto lines = text::split_lines(decoded);
  if (lines.empty()) {
    out.status = ProxyRequestStatus::ignore;
    return out;
  }
  const auto words = text::split_white_space(lines.front());
  if (words.size() < 3) {
    out.status = ProxyRequestStatus::ignore;
    return out;
  }
  out.method = std::string(words[0]);
  if (has_folded_line(lines)) {
    out.status = ProxyRequestStatus::bad_request;
    return out;
  }
  // Must come before the scheme test: scheme_of reads "example.org:443" as scheme "example.org",
  // which would reject the tunnel.
  if (words[0] == "CONNECT") {
    out.status = ProxyRequestStatus::connect;
    split_host_port(words[1], kConnectDefaultPort, out);
    return out;
  }
  // Only plain HTTP goes through here: anything else, https above all, would go out in clear.
  if (const auto scheme = scheme_of(words[1]); scheme && *scheme != "http") {
    out.status = ProxyRequestStatus::bad_request;
    return out;
  }
  // Only the first Host line counts. The host in an absolute-form target is not used.
  for (const auto line : lines) {
    if (!starts_with_host(line)) continue;
    split_host_port(text::trim(line.substr(5)), kPlainDefaultPort, out);
    break;
  }
  // The host is empty without a Host line, and also for "Host:" or "Host: :80".
  out.status = out.host.empty() ? ProxyRequestStatus::bad_request : ProxyRequestStatus::plain;
  return out;
}

}  // namespace quorvane::local_proxy
