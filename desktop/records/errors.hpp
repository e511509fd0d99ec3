// The reading error texts, put together from fixed pieces so that callers can match them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/records/schema.hpp"

namespace quorvane::records::detail {

// The found value as error texts name it: null, boolean `true`, integer `5`,
// floating point `5.0`, string "a\"b", sequence, map.
std::string describe(const Json& value);

// The text in double quotes with debug escapes (\" \\ \n \r \t \0, \u{..} for other controls).
std::string quote_debug(std::string_view text);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_type_of(const Json& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace quorvane::records::detail
