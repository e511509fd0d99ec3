/*
 * Reads JSON text with a recursive parser and writes values back as compact text. TextParser keeps
 * one position and one nesting depth, and its methods take up where the last one stopped; failures
 * come back as a Result whose message ends in line and column. parse reads one value and then
 * calls finish, so only white space may follow it. Arrays and objects loop over next_element or
 * next_member, which consume the punctuation, and recurse into parse_value for the contents. With
 * a null output pointer the text is checked and skipped without being stored.
 */
#include "desktop/records/json_text.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "desktop/text/utf8.hpp"

namespace quorvane::records {

Result<Json> parse(std::string_view text) {
  detail::TextParser parser(text);
  Json value;
  if (auto r = parser.parse_value(&value); !r) return fail(std::move(r).error());
  if (auto r = parser.finish(); !r) return fail(std::move(r).error());
  return value;
}

// An indent of -1 gives a single line, and non-ASCII characters are written as they are. With the
// replace handler invalid UTF-8 becomes U+FFFD, where the library's default would throw.
std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace detail {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// strtod follows the process locale, which GTK sets from the environment; JSON needs '.'.
double parse_double(std::string_view token) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminating zero, and the token is only a view into the longer text.
  const std::string buffer(token);
  return strtod_l(buffer.c_str(), nullptr, c_locale);
}

}  // namespace

// Moves pos_ over white space but not over the byte it returns, so an error reported at pos_
// afterwards points to the offending byte.
std::optional<char> TextParser::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

std::string TextParser::located_at(std::string_view message, std::size_t index) const {
  const std::size_t end = std::min(index, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // At the end of the text the column is that of the last byte, as if the reader stood on it.
  const std::size_t column = index < text_.size() ? index - line_start + 1 : end - line_start;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string TextParser::located(std::string_view message) const {
  return located_at(message, pos_ > 0 ? pos_ - 1 : 0);
}

Result<void> TextParser::error_at(std::string_view message, std::size_t index) const {
  return fail(located_at(message, index));
}

Result<void> TextParser::error_eof(std::string_view message) const {
  return fail(located_at(message, text_.size()));
}

// Expects pos_ on the opening bracket. The depth is checked before it grows, which bounds the
// recursion of parse_value; next_item or close_array takes it down again at the closing bracket.
Result<void> TextParser::enter() {
  if (depth_ >= max_depth) return error_at("recursion limit exceeded", pos_);
  ++depth_;
  ++pos_;
  return {};
}

// False means the closing bracket was consumed; true leaves pos_ on the first byte of the next
// item. A comma is required only from the second item on, so in `[,1]` it is left for parse_value,
// which reports "expected value".
Result<bool> TextParser::next_item(bool first, char close, std::string_view eof_message,
                                   std::string_view separator_message) {
  auto c = peek();
  if (!c) return fail(located_at(eof_message, text_.size()));
  if (*c == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (*c != ',') return fail(located_at(separator_message, pos_));
    ++pos_;
    c = peek();
    if (!c) return fail(located_at(eof_message, text_.size()));
    if (*c == close) return fail(located_at("trailing comma", pos_));
  }
  return true;
}

Result<bool> TextParser::next_element(bool first) {
  return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

Result<bool> TextParser::next_member(bool first, std::string& key) {
  constexpr std::string_view eof_message = "EOF while parsing an object";
  auto more = next_item(first, '}', eof_message, "expected `,` or `}`");
  if (!more || !*more) return more;
  if (peek() != '"') return fail(located_at("key must be a string", pos_));
  ++pos_;
  // parse_string appends, and the caller reuses one key string for all members.
  key.clear();
  if (auto r = parse_string(&key); !r) return fail(std::move(r).error());
  const auto c = peek();
  if (!c) return fail(located_at(eof_message, text_.size()));
  if (*c != ':') return fail(located_at("expected `:`", pos_));
  ++pos_;
  return true;
}

// Accepts nothing but the end of the array. A further element is an error placed on the element
// itself, which is why a comma is consumed first.
Result<void> TextParser::close_array() {
  auto c = peek();
  if (!c) return error_eof("EOF while parsing a list");
  if (*c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    if (peek() == ']') return error_at("trailing comma", pos_);
  }
  return error_at("trailing characters", pos_);
}

Result<void> TextParser::finish() {
  if (peek()) return error_at("trailing characters", pos_);
  return {};
}

Result<void> TextParser::parse_value(Json* out) {
  auto c = peek();
  if (!c) return error_eof("EOF while parsing a value");
  switch (*c) {
    case 'n':
      return parse_literal("null", Json(nullptr), out);
    case 't':
      return parse_literal("true", Json(true), out);
    case 'f':
      return parse_literal("false", Json(false), out);
    case '"': {
      ++pos_;
      if (!out) return parse_string(nullptr);
      std::string text;
      auto r = parse_string(&text);
      if (r) *out = std::move(text);
      return r;
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      // Set before the loop so that `[]` gives an empty array and not null.
      if (out) *out = Json::array();
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) return fail(std::move(more).error());
        if (!*more) return {};
        Json element;
        if (auto r = parse_value(out ? &element : nullptr); !r) return r;
        if (out) out->push_back(std::move(element));
      }
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      if (out) *out = Json::object();
      std::string key;
      for (bool first = true;; first = false) {
        auto more = next_member(first, key);
        if (!more) return fail(std::move(more).error());
        if (!*more) return {};
        Json member;
        if (auto r = parse_value(out ? &member : nullptr); !r) return r;
        if (out) (*out)[key] = std::move(member);  // a repeated key keeps its last value
      }
    }
    default:
      if (*c == '-' || is_digit(*c)) return parse_number(out);
      return error_at("expected value", pos_);
  }
}

// Checks only the word itself: in `nullx` the x is left for whoever reads on.
Result<void> TextParser::parse_literal(std::string_view word, const Json& value, Json* out) {
  for (char expected : word) {
    if (pos_ == text_.size()) return error_eof("EOF while parsing a value");
    if (text_[pos_] != expected) return error_at("expected ident", pos_);
    ++pos_;
  }
  if (out) *out = value;
  return {};
}

// Starts after the opening quote and consumes the closing one. Multi-byte sequences are checked
// and copied whole, so the output stays valid UTF-8.
Result<void> TextParser::parse_string(std::string* out) {
  while (true) {
    if (pos_ == text_.size()) return error_eof("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b == '\\') {
      ++pos_;
      if (auto r = parse_escape(out); !r) return r;
      continue;
    }
    if (b < 0x20) {
      return error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    }
    std::size_t length = 1;
    if (b >= 0x80) {
      length = text::sequence_length(text_.substr(pos_));
      if (length == 0) return error_at("invalid unicode code point", pos_);
    }
    if (out) out->append(text_.substr(pos_, length));
    pos_ += length;
  }
}

Result<void> TextParser::read_hex4(unsigned& code) {
  code = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ == text_.size()) return error_eof("EOF while parsing a string");
    const char c = text_[pos_];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return error_at("invalid escape", pos_);
    }
    code = code * 16 + digit;
    ++pos_;
  }
  return {};
}

Result<void> TextParser::parse_escape(std::string* out) {
  if (pos_ == text_.size()) return error_eof("EOF while parsing a string");
  const char e = text_[pos_++];
  char plain;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      unsigned cp;
      if (auto r = read_hex4(cp); !r) return r;
      // read_hex4 has moved past the digits, so pos_ - 1 is the last of them.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("invalid unicode code point", pos_ - 1);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Strings stay valid UTF-8: a leading surrogate must be followed by its trailing one.
        for (char expected : {'\\', 'u'}) {
          if (pos_ == text_.size()) return error_eof("EOF while parsing a string");
          if (text_[pos_] != expected)
            return error_at("lone leading surrogate in hex escape", pos_);
          ++pos_;
        }
        unsigned low;
        if (auto r = read_hex4(low); !r) return r;
        if (low < 0xDC00 || low > 0xDFFF) {
          return error_at("lone leading surrogate in hex escape", pos_ - 1);
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) text::append_utf8(*out, cp);
      return {};
    }
    default:
      return error_at("invalid escape", pos_ - 1);
  }
  if (out) *out += plain;
  return {};
}

Result<void> TextParser::require_digit() {
  if (pos_ == text_.size()) return error_eof("EOF while parsing a value");
  if (!is_digit(text_[pos_])) return error_at("invalid number", pos_);
  return {};
}

Result<void> TextParser::parse_number(Json* out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (auto r = require_digit(); !r) return r;
  auto skip_digits = [&] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  // A leading zero stands alone: `01` is read as 0, and the 1 left behind fails as trailing
  // characters or a missing separator.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    skip_digits();
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (auto r = require_digit(); !r) return r;
    skip_digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto r = require_digit(); !r) return r;
    skip_digits();
  }
  const std::string_view token = text_.substr(start, pos_ - start);

  if (integral) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : token.substr(negative ? 1 : 0)) {
      const unsigned digit = c - '0';
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With magnitude
      // 1844674407370955161 a digit 5 still fits and gives the maximum, 18446744073709551615; a
      // digit 6 lowers the limit to 1844674407370955160 and overflows.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;  // of INT64_MIN
    if (!overflow && !negative) {
      if (out) *out = magnitude;
      return {};
    }
    if (!overflow && magnitude <= min_magnitude) {
      // 2^63 has no positive int64_t form to negate, so INT64_MIN is given directly.
      if (out)
        *out = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
      return {};
    }
    // Integers beyond both integer ranges are floating point.
  }
  const double value = parse_double(token);
  // A number too large for double, such as 1e400, comes back infinite and is refused, because JSON
  // cannot write infinity.
  if (!std::isfinite(value)) return error_at("number out of range", pos_ - 1);
  if (out) *out = value;
  return {};
}

}  // namespace detail
}  // namespace quorvane::records
