/*
 * Builds the error texts for reading records out of a found value and what was expected. describe
 * turns a Json value into a short name, quoting strings through quote_debug, and that name goes
 * into a fixed sentence pattern. No state is kept between calls.
 */
#include "desktop/records/errors.hpp"

#include <fmt/format.h>

#include "desktop/records/json_text.hpp"

namespace quorvane::records::detail {

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // Values above INT64_MAX fit only the unsigned getter, so the two integer kinds are read apart
    // though worded alike.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      // to_text keeps the JSON spelling, so 5.0 stays `5.0` and is not mistaken for an integer.
      return fmt::format("floating point `{}`", to_text(value));
    case Json::value_t::string:
      return "string " + quote_debug(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::object:
    case Json::value_t::discarded:
      break;
  }
  return "map";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// An integer 5 where a string is wanted gives: invalid type: integer `5`, expected a string.
std::string invalid_type_of(const Json& found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace quorvane::records::detail
