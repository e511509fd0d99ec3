/*
 * Reads the head of an HTTP proxy request and decides what to do with it: wait for more bytes,
 * tunnel, forward, refuse or ignore. The raw bytes are first searched for the blank line that ends
 * the head; that part is then decoded to valid UTF-8, cut into lines and words, and the target
 * taken from the CONNECT line or the Host header. The white-space and word helpers step by whole
 * characters and rely on that decoding having happened first. The lines and words are views into
 * the decoded text, so only the copied host leaves the parser.
 */
#include "desktop/src/proxy_request.hpp"

#include <optional>
#include <vector>

namespace quorvane::vpn {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the Unicode white-space character starting at `pos` (valid UTF-8), or 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  // Reads past the end give 0, which matches no pattern below, so a character cut off at the end
  // is not white space and needs no separate bounds check.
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

// Trusts the lead byte alone, which is enough only for valid UTF-8; on other text the step could
// pass the end.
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
  // Set while inside a word. Clearing it at white space makes a run of blanks yield no empty
  // words.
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

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto ws = white_space_at(text, 0);
    if (!ws) break;
    text.remove_prefix(ws);
  }
  // From the back: white space ends in an ASCII byte or a continuation byte of a known set.
  while (!text.empty()) {
    std::size_t found = 0;
    // Tries the last one, two and three bytes and accepts a length only if one white-space
    // character fills it exactly, so the tail of an ordinary character is not cut.
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (white_space_at(text, text.size() - len) == len) found = len;
    }
    if (!found) break;
    text.remove_suffix(found);
  }
  return text;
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
  // Works on raw bytes so the result is an offset into the input. For "A\r\n\r\n" the "\n" at 2 is
  // followed by "\r" at 3 and "\n" at 4, giving 5.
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
    // Folds ASCII letters only, so "HOST:" matches whatever the locale.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kName[i]) return false;
  }
  return true;
}

// Splits at the last colon: "example.com:8443" gives port 8443, while "example.com" or
// "example.com:abc" takes the fallback.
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

// Accepts one leading "+" and then digits only: "+8080" gives 8080, while "", "+", "80a" and
// "65536" give the fallback. "0" is returned as 0.
std::uint16_t parse_port(std::string_view text, std::uint16_t fallback) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at or below 655359, so a long digit string cannot
    // overflow.
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned c = bytes[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrowed second-byte ranges exclude overlong forms (E0, F0), surrogates (ED) and
      // values above U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal valid prefix is replaced by one U+FFFD, as the standard recommends.
    std::size_t taken = 1;
    while (taken <= need && i + taken < bytes.size()) {
      const unsigned next = bytes[i + taken];
      const bool ok = taken == 1 ? (next >= lo && next <= hi) : (next >= 0x80 && next <= 0xBF);
      if (!ok) break;
      ++taken;
    }
    // Complete only when the lead and its continuation bytes were taken. E2 82 41 stops with taken
    // 2 of 3, gives one U+FFFD, and 41 is then read as "A".
    if (taken == need + 1) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

ProxyRequest parse_proxy_request(std::span<const std::uint8_t> bytes, bool complete) {
  ProxyRequest out;
  const auto head_end = find_head_end(bytes);
  if (!head_end && !complete) return out;  // need_more
  // Counted in input bytes, not decoded text, whose length can differ after replacements. With
  // complete set and no blank line, the whole input is the head.
  out.head_size = head_end.value_or(bytes.size());

  const std::string text = decode_utf8_lossy(bytes.first(out.head_size));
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
  // The method is compared exactly, so "connect" in lower case takes the Host path below.
  if (words[0] == "CONNECT") {
    out.status = ProxyRequestStatus::connect;
    split_host_port(words[1], kConnectDefaultPort, out);
    return out;
  }
  // The first Host line wins and later ones are not read. For a plain request the target in the
  // request line is not consulted, so without a Host value the result is bad_request.
  for (const auto line : lines) {
    if (!starts_with_host(line)) continue;
    split_host_port(trim(line.substr(5)), kPlainDefaultPort, out);
    break;
  }
  out.status = out.host.empty() ? ProxyRequestStatus::bad_request : ProxyRequestStatus::plain;
  return out;
}

}  // namespace quorvane::vpn
