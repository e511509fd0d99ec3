// UTF-8 and Unicode white space, once for the whole client: validation with a description of
// the first fault, lossy decoding, code points, and white-space trimming and splitting. Every
// reader of outside text (records, tool output, the backend's bodies, the clipboard, the local
// HTTP proxy's requests) goes through these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the front of `bytes`, or 0 when the front is no
// such sequence (or `bytes` is empty).
std::size_t sequence_length(std::string_view bytes);

// None for valid UTF-8; else the first fault: "invalid utf-8 sequence of N bytes from index I"
// (N: the bytes that began it validly, at least one) or "incomplete utf-8 byte sequence from
// index I" (the text ends inside a sequence).
std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid part (the longest valid beginning of a
// sequence, or a single byte that begins none) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

struct CodePoint {
  char32_t value;      // U+FFFD for a byte that begins no valid sequence
  std::size_t length;  // bytes taken, at least one
};
// The code point that starts at `pos` (< text.size()).
CodePoint code_point_at(std::string_view text, std::size_t pos);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Unicode white space removed from both ends; bytes that are not valid UTF-8 are not white space.
std::string_view trim(std::string_view text);
// The runs between Unicode white space, none empty.
std::vector<std::string_view> split_white_space(std::string_view text);
// Lines split at LF, one CR at the end of each dropped; no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text);

// ASCII letters in lower case, every other byte as it is (no locale).
std::string ascii_lower(std::string_view text);

}  // namespace quorvane::text
