// The one way outside JSON text enters the desktop client, and the one way JSON leaves it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/records/result.hpp"
#include "desktop/records/schema.hpp"

namespace quorvane::records {

// Arrays and objects nest at most this deep, the outermost counting as the first. Checked
// while parsing, so no deeper value is ever built, copied or written.
inline constexpr int max_depth = 127;

// Exactly one JSON value with only whitespace around it. Errors end with " at line L column C".
// A repeated key keeps its last value. Strings must be valid UTF-8.
Result<Json> parse(std::string_view text);

// Compact text. Never fails: invalid UTF-8 in a string is replaced by U+FFFD.
std::string to_text(const Json& value);

namespace detail {

// A pull parser over one text: the record engine walks objects and arrays member by member
// (so it sees keys in text order, and repeated ones), and builds values only where a member
// holds arbitrary JSON. Every error it returns already carries its position.
class TextParser {
 public:
  explicit TextParser(std::string_view text) : text_(text) {}

  // The next byte after whitespace, not consumed; none at the end of the text.
  std::optional<char> peek();
  // Reads one value into *out, or only checks it when out is null.
  Result<void> parse_value(Json* out);

  // Consumes the '[' or '{' that peek() returned, one level deeper.
  Result<void> enter();
  // Inside an array: true when another element follows (its separator consumed), false after
  // the closing bracket.
  Result<bool> next_element(bool first);
  // Inside an object: true with the key read and the colon consumed, false after the brace.
  Result<bool> next_member(bool first, std::string& key);
  // An array whose expected elements have all been read must close here.
  Result<void> close_array();
  // Only whitespace may follow the value.
  Result<void> finish();

  // The error text located at the last consumed byte.
  std::string located(std::string_view message) const;
  // Consumes one byte, for errors that are located at it.
  void skip_byte() { ++pos_; }

 private:
  std::string located_at(std::string_view message, std::size_t index) const;
  Result<void> error_at(std::string_view message, std::size_t index) const;
  Result<void> error_eof(std::string_view message) const;
  Result<bool> next_item(bool first, char close, std::string_view eof_message,
                         std::string_view separator_message);
  Result<void> parse_literal(std::string_view word, const Json& value, Json* out);
  Result<void> parse_string(std::string* out);
  Result<void> parse_escape(std::string* out);
  Result<void> read_hex4(unsigned& code);
  Result<void> parse_number(Json* out);
  Result<void> require_digit();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace detail
}  // namespace quorvane::records
