// Reading results are values: the record, or the error text that callers put their own prefix
// in front of. std::expected where the standard library offers it; a small stand-in otherwise,
// because clang 14 (the fuzzing compiler) cannot use libstdc++ 12's <expected>.
#pragma once

#include <string>
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace quorvane::records {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace quorvane::records

#else

#include <optional>
#include <stdexcept>
#include <variant>

namespace quorvane::records {

struct Unexpected {
  std::string text;
};

inline Unexpected fail(std::string text) {
  return Unexpected{std::move(text)};
}

// The subset of std::expected<T, std::string> that this code base uses.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result() : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.text)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const& { return std::get<1>(v_); }
  std::string&& error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (!has_value()) throw std::logic_error("value() of a failed Result: " + error());
  }
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : error_(std::move(u.text)) {}

  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) throw std::logic_error("value() of a failed Result: " + *error_);
  }
  const std::string& error() const& { return *error_; }
  std::string&& error() && { return std::move(*error_); }

 private:
  std::optional<std::string> error_;
};

}  // namespace quorvane::records

#endif
