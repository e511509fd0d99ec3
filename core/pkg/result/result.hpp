// Errors are values. An Error carries its text, the kind that callers branch on, and the
// error it wraps, so a layer can put its prefix in front and still reach the cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zarvex {

enum class ErrorKind {
  other,
  eof,        // clean end of stream
  timeout,    // a deadline passed
  closed,     // the object was closed locally
  canceled,   // the operation was cut short by its owner
  refused,    // the peer refused (connection refused, bad token, SOCKS rejection)
  not_found,  // a name or entry does not exist
  invalid,    // malformed input
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::other)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // Walks the chain: the innermost error.
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  // True when this error or any error it wraps has kind k.
  bool is(ErrorKind k) const { return kind_ == k || (cause_ && cause_->is(k)); }

  // "prefix: inner", keeping this error as the cause and its kind as the new kind.
  Error wrap(std::string_view prefix) const {
    Error e(fmt::format("{}: {}", prefix, text_), kind_);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }
  // A new text that wraps this error (for formats where the inner text is not at the end).
  Error wrap_as(std::string text) const {
    Error e(std::move(text), kind_);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

inline const Error& eof_error() {
  static const Error e("EOF", ErrorKind::eof);
  return e;
}

}  // namespace zarvex

template <>
struct fmt::formatter<zarvex::Error> : fmt::formatter<std::string_view> {
  auto format(const zarvex::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
