/*
 * Checks, decodes and encodes UTF-8, and splits or trims text on top of that. Strict checking
 * rests on one scan of the sequence at the front of the input, whose result tells a whole sequence
 * from a broken or cut-off one. The error report and the lossy decoder step through the input by
 * that result, while trimming and word splitting step by decoded code point. The functions keep no
 * state between calls, and those that return views point into the caller's text, which must
 * outlive them.
 */
#include "desktop/text/utf8.hpp"

#include <cstdint>

namespace quorvane::text {
namespace {

// Unicode's table of well-formed byte sequences: the lead byte fixes the length and the range of
// the second byte (no overlong forms, no surrogates, nothing past U+10FFFF); later bytes are
// 80..BF.
struct Lead {
  std::size_t length;  // 0: no sequence begins with this byte
  unsigned char low, high;
};

// 80..C1 and F5..FF fall through to length 0. ED must be tested before the E1..EF range that
// contains it, or surrogates would pass.
constexpr Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The sequence at the front of `bytes` (not empty): its expected length and how many of its
// bytes are there and valid (`good == lead.length` for a whole valid sequence).
struct Scan {
  Lead lead;
  std::size_t good;
};

// Counts the lead and the following bytes that fit, stopping at the first bad byte or the end of
// input. E2 82 41 gives length 3 and good 2.
Scan scan(std::string_view bytes) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
  if (lead.length == 0) return {lead, 0};
  std::size_t good = 1;
  for (; good < lead.length && good < bytes.size(); ++good) {
    const auto b = static_cast<unsigned char>(bytes[good]);
    const unsigned char low = good == 1 ? lead.low : 0x80;
    const unsigned char high = good == 1 ? lead.high : 0xBF;
    if (b < low || b > high) break;
  }
  return {lead, good};
}

}  // namespace

// Gives 0 for empty, malformed and cut-off input alike, so a non-zero result means a whole valid
// sequence.
std::size_t sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Scan s = scan(bytes);
  return s.lead.length != 0 && s.good == s.lead.length ? s.good : 0;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Scan s = scan(bytes.substr(i));
    if (s.lead.length != 0 && s.good == s.lead.length) {
      i += s.good;
      continue;
    }
    const std::string at = " from index " + std::to_string(i);
    // Only a valid prefix that reaches the end of input is incomplete: E2 82 alone is, but E2 82
    // 41 is reported as an invalid sequence of 2 bytes.
    if (s.lead.length != 0 && i + s.good == bytes.size()) {
      return "incomplete utf-8 byte sequence" + at;
    }
    return "invalid utf-8 sequence of " + std::to_string(s.good == 0 ? 1 : s.good) + " bytes" + at;
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Scan s = scan(bytes.substr(i));
    if (s.lead.length != 0 && s.good == s.lead.length) {
      out.append(bytes.substr(i, s.good));
    } else {
      out.append(kReplacement);
    }
    // A broken prefix is skipped as a whole, so E2 82 41 becomes one replacement and "A". A byte
    // that can't lead counts as 1, which keeps the loop moving.
    i += s.good == 0 ? 1 : s.good;
  }
  return out;
}

// Expects a valid code point, as surrogates and values past U+10FFFF are not checked for. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

CodePoint code_point_at(std::string_view text, std::size_t pos) {
  const std::size_t length = sequence_length(text.substr(pos));
  // A length of 1 lets callers' loops advance past a bad byte; a broken prefix is thus stepped
  // over byte by byte.
  if (length == 0) return {0xFFFD, 1};
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k]));
  };
  // Indexed by sequence length, these masks strip the lead byte's marker bits. For E2 82 AC the
  // value grows from 2 to 0x82 to 0x20AC.
  static constexpr char32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = byte(0) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) value = value << 6 | (byte(k) & 0x3F);
  return {value, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    if (!is_white_space(c.value)) {
      if (!seen) begin = i;
      seen = true;
      // `end` follows the latest non-space character, so inner spaces stay: " a b " ends with
      // begin 1 and end 4, giving "a b".
      end = i + c.length;
    }
    i += c.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means no word is open, so runs of white space yield no empty words.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    if (is_white_space(c.value)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// A final line feed adds no empty line, but blank lines inside are kept: "a\r\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Bytes outside A..Z stay as they are, so multi-byte sequences and the length are unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorvane::text
