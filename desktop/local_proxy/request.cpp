#include "desktop/local_proxy/request.hpp"

#include <optional>
#include <vector>

#include "desktop/system_proxy/tool_commands.hpp"

namespace quorvane::local_proxy {
namespace {

// Length of the Unicode white-space character starting at `pos` (valid UTF-8), or 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u;
  };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::size_t char_length(std::string_view s, std::size_t pos) {
  const unsigned c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < line.size()) {
    if (const auto ws = white_space_at(line, pos)) {
      if (start) words.push_back(line.substr(*start, pos - *start));
      start.reset();
      pos += ws;
    } else {
      if (!start) start = pos;
      pos += char_length(line, pos);
    }
  }
  if (start) words.push_back(line.substr(*start));
  return words;
}

// Lines split at each "\n", a "\r" before it dropped; a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The end of the header block: after the first empty line ("\r\n\r\n" or "\n\n", or mixed).
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes) {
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

void split_host_port(std::string_view value, std::uint16_t fallback, ProxyRequest& out) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(value);
    out.port = fallback;
  } else {
    out.host = std::string(value.substr(0, colon));
    out.port = parse_port(value.substr(colon + 1), fallback);
  }
}

}  // namespace

std::uint16_t parse_port(std::string_view text, std::uint16_t fallback) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fallback;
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
  const std::string text =
      system_proxy::decode_utf8_lossy({reinterpret_cast<const char*>(head.data()), head.size()});
  const auto lines = split_lines(text);
  if (lines.empty()) {
    out.status = ProxyRequestStatus::ignore;
    return out;
  }
  const auto words = split_words(lines.front());
  if (words.size() < 3) {
    out.status = ProxyRequestStatus::ignore;
    return out;
  }
  if (words[0] == "CONNECT") {
    out.status = ProxyRequestStatus::connect;
    split_host_port(words[1], kConnectDefaultPort, out);
    return out;
  }
  for (const auto line : lines) {
    if (!starts_with_host(line)) continue;
    split_host_port(system_proxy::trim_white_space(line.substr(5)), kPlainDefaultPort, out);
    break;
  }
  out.status = out.host.empty() ? ProxyRequestStatus::bad_request : ProxyRequestStatus::plain;
  return out;
}

}  // namespace quorvane::local_proxy
