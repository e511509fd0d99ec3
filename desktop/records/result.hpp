// Reading results are values: the record, or the error text that callers put their own prefix
// in front of.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorvane::records {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace quorvane::records
