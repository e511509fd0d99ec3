// The text helpers as one table: each row runs one helper on one input and shows its answer as
// text (lists joined by "|").
#include "desktop/text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvane::text {
namespace {

using Helper = std::string (*)(std::string_view);

// A bar goes before each part but the first, so an empty part still shows: "a", "" and "b" give
// "a||b". An empty list gives an empty string.
std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out.append(i > 0 ? "|" : "").append(parts[i]);
  return out;
}

// These lambdas capture nothing, which is what lets them convert to the plain function pointer a
// row holds.
const Helper kLossy = [](std::string_view s) { return decode_utf8_lossy(s); };
const Helper kError = [](std::string_view s) { return utf8_error(s).value_or("valid"); };
const Helper kLength = [](std::string_view s) { return std::to_string(sequence_length(s)); };
const Helper kCodePoints = [](std::string_view s) {
  std::string out;
  // The step forward is the code point's own length, so the loop ends only because that length is
  // at least one, even for an invalid byte.
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint c = code_point_at(s, i);
    // Wide enough for the longest piece: a space, 8 hex digits, a slash, 20 digits of a 64-bit
    // length and the closing NUL make 31.
    char text[32];
    std::snprintf(text, sizeof text, "%s%X/%zu", i > 0 ? " " : "", unsigned(c.value), c.length);
    out += text;
    i += c.length;
  }
  return out;
};
// The helper's view points into the row's input, so it is copied into a string of its own before
// returning.
const Helper kTrim = [](std::string_view s) { return std::string(trim(s)); };
const Helper kWords = [](std::string_view s) { return joined(split_white_space(s)); };
const Helper kLines = [](std::string_view s) { return joined(split_lines(s)); };
const Helper kLower = [](std::string_view s) { return ascii_lower(s); };

TEST(Text, EveryHelperAtItsEdges) {
  // A std::string rather than the view, so that rows can build their answers with +.
  const std::string R(kReplacement);
  struct Row {
    const char* title;
    Helper helper;
    std::string in, out;
  };
  // A \x escape swallows every hex digit after it, so text that follows one directly must start
  // with another character, such as q, x or z. In the surrogate row, A0 may not follow ED, so ED,
  // A0 and 80 are replaced singly; E4 BB is a valid beginning and gets one replacement.
  const std::vector<Row> rows = {
      {"lossy: ASCII", kLossy, "plain", "plain"},
      {"lossy: two, three and four bytes", kLossy, "\xC3\xA9代\xF0\x9F\x98\x80",
       "\xC3\xA9代\xF0\x9F\x98\x80"},
      {"lossy: a stray continuation byte", kLossy, "p\x80q", "p" + R + "q"},
      {"lossy: cut short at the end", kLossy, "\xE4\xBB", R},
      {"lossy: one replacement for a valid beginning", kLossy, "\xE4\xBBx", R + "x"},
      {"lossy: overlong", kLossy, "\xC0\xAF", R + R},
      {"lossy: surrogate", kLossy, "\xED\xA0\x80", R + R + R},
      {"lossy: past U+10FFFF", kLossy, "\xF4\x90\x80\x80", R + R + R + R},
      {"lossy: bytes that begin nothing", kLossy, "\xFF\xFE", R + R},
      {"error: none", kError, "a\xE4\xB8\xAD\xF4\x8F\xBF\xBF", "valid"},
      {"error: a byte that begins nothing", kError, "ab\xFF",
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"error: overlong second byte", kError, "\xE0\x80\x80",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"error: bad third byte", kError, "x\xE4\xB8x",
       "invalid utf-8 sequence of 2 bytes from index 1"},
      {"error: the text ends inside", kError, "\xF0\x9F\x98",
       "incomplete utf-8 byte sequence from index 0"},
      {"length: ASCII", kLength, "a\xFF", "1"},
      {"length: four bytes", kLength, "\xF0\x9F\x98\x80", "4"},
      {"length: cut short", kLength, "\xF0\x9F\x98", "0"},
      {"length: empty", kLength, "", "0"},
      {"code points: invalid bytes one by one", kCodePoints,
       "a\xC2\xA0\xE3\x80\x80\xFF\xF0\x9F\x98\x80", "61/1 A0/2 3000/3 FFFD/1 1F600/4"},
      {"trim: Unicode white space at both ends", kTrim, " \t\xE2\x80\x83x y\xE3\x80\x80\r\n",
       "x y"},
      {"trim: nothing to trim", kTrim, "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"trim: an invalid byte is not white space", kTrim, "\xFF ", "\xFF"},
      {"trim: a stray byte is no NEL or no-break space", kTrim, "\x85z\xA0", "\x85z\xA0"},
      {"trim: white space only", kTrim, " \n\t\xE3\x80\x80 ", ""},
      {"words: runs of any white space", kWords, "  u  v\t\tw \xC2\xA0x\xE3\x80\x80", "u|v|w|x"},
      {"words: none", kWords, " \r\n", ""},
      {"lines: CR LF and LF", kLines, "a\r\nb\nc", "a|b|c"},
      {"lines: no empty line after the last LF", kLines, "a\n\nb\n", "a||b"},
      {"lines: a CR at the very end goes too", kLines, "a\r", "a"},
      {"lines: a lone CR inside stays", kLines, "a\rb", "a\rb"},
      {"lower: ASCII letters only", kLower, "HeLLo-\xC3\x89", "hello-\xC3\x89"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the title tells which row failed.
  for (const auto& row : rows) EXPECT_EQ(row.helper(row.in), row.out) << row.title;

  // append_utf8 writes into a string instead of returning one, so it is tested outside the table.
  // The four values take 1, 2, 3 and 4 bytes, and sharing one string shows that each call keeps
  // what was there.
  std::string encoded;
  for (char32_t c : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'}) append_utf8(encoded, c);
  EXPECT_EQ(encoded, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quorvane::text
