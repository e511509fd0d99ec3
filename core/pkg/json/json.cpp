/*
 * Turns outside text into ordered JSON values and values back into compact text. Both parse
 * functions go through parse_text, which drives a Builder by parser events and turns each way of
 * failing into a Result error. The writers share one recursive append, which escapes strings and
 * formats numbers itself. The field readers find a member with lookup, check its kind before
 * converting, and report a mismatch through type_error.
 */
#include "core/pkg/json/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace zarvex::json {

namespace {

// Builds the value while parsing, so a deeply nested text is refused before any of it
// exists (copying or destroying such a value recurses).
class Builder : public nlohmann::json_sax<Value> {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  // JSON text has no binary values, so such an event stops the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::object()); }
  // Held until the member's value arrives. A nested object may overwrite it, since open() has by
  // then already placed that object under its own key.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  // Returning false ends the parse; parse_text picks the message up from error().
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    error_pos_ = pos;
    return false;
  }

  Value take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  bool done() const { return done_; }

 private:
  // Places a finished value: as the root when nothing is open, else at the end of the open array
  // or under the pending key. A repeated key overwrites the earlier value but keeps its first
  // position.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
    } else {
      (*top)[key_] = std::move(v);
    }
    return true;
  }
  // Places an empty container and makes it the target of what follows. The test comes before
  // anything is stored: with a limit of 128, the 129th nested opening is refused while 128 are
  // open.
  bool open(Value v) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    } else {
      slot = &((*stack_.back())[key_] = std::move(v));
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    // Closing the outermost container completes the root; a text cut off earlier leaves done_
    // false.
    if (stack_.empty()) done_ = true;
    return true;
  }

  int max_depth_;
  Value root_;
  // The open containers, outermost first, as pointers into root_. They stay valid because only the
  // innermost one grows: a parent gets no new element, and so moves none, until its open child is
  // closed and popped.
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
  std::size_t error_pos_ = 0;
  bool too_deep_ = false;
  bool done_ = false;
};

// Folds A to Z only, whatever the locale; bytes of non-ASCII characters must match exactly.
bool fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes s as a quoted JSON string. ASCII bytes are handled one by one, anything else as a whole
// UTF-8 sequence, so the output is valid UTF-8 whatever bytes s holds.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one UTF-8 sequence; anything invalid becomes U+FFFD, one byte at a time.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte sets the length and the first bits of the code point. 0xC0, 0xC1 and those
    // above 0xF4 can't start a valid sequence; like stray continuation bytes they leave len at 0.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes first so that the loop never reads past the end of a cut-off sequence.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Well-formed bytes can still be invalid: a code point that fits a shorter form, a surrogate
      // (0xED 0xA0 0x80 gives 0xD800), or one above 0x10FFFF.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      // Skips just the one byte, so the rest is looked at afresh: in 0xC3 followed by '(' the
      // bracket survives.
      ++i;
      continue;
    }
    // Valid in JSON, but line terminators in older JavaScript, so they are escaped.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  // Ample: without a precision to_chars gives the shortest digits that read back as the same
  // double, and the fixed form is kept to magnitudes below 1e21.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Plain digits in this range, an exponent outside it: 100.0 gives "100", 1e21 gives "1e+21".
  // Zero is named because it lies below the lower bound.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  std::string s(buf, r.ptr);
  // "1e-07" -> "1e-7", as peers print it.
  auto n = s.size();
  // to_chars pads exponents to two digits. Only negative ones can show the zero, as positive ones
  // start at 21 here.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

// A template so that it serves both the ordered and the plain json type. It recurses once per
// nesting level, so the stack it needs grows with the depth of v.
template <typename J>
void append(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: out += "null"; break;
    case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float: append_float(out, v.template get<double>()); break;
    case nlohmann::detail::value_t::string:
      append_escaped(out, v.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, it.key());
        out.push_back(':');
        append(out, it.value());
      }
      out.push_back('}');
      break;
    }
    // Binary and discarded values have no JSON form.
    default: out += "null"; break;
  }
}

}  // namespace

namespace {

// `whole` decides whether bytes after the first value are an error or ignored.
Result<Value> parse_text(std::string_view text, int max_depth, bool whole) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  // Text of white space alone gets its own error kind, so callers can tell no input from bad
  // input.
  if (start == std::string_view::npos) return fail("EOF", ErrorKind::eof);
  Builder b(max_depth);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                          /*strict=*/whole);
  } catch (const std::exception& e) {
    return fail(e.what(), ErrorKind::invalid);
  }
  // Tested before the general failure: a refusal by open() leaves no parser message, and would
  // otherwise be reported as an unexpected end.
  if (b.too_deep()) return fail("exceeded max depth", ErrorKind::invalid);
  if (!ok || !b.done()) {
    std::string msg = b.error().empty() ? "unexpected end of JSON input" : b.error();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      msg = msg.substr(p + 2);
    return fail(msg, ErrorKind::invalid);
  }
  return b.take();
}

}  // namespace

Result<Value> parse(std::string_view text, int max_depth) {
  return parse_text(text, max_depth, false);
}

Result<Value> parse_exactly(std::string_view text, int max_depth) {
  return parse_text(text, max_depth, true);
}

std::string write(const Value& v) {
  std::string out;
  append(out, v);
  return out;
}

std::string write(const nlohmann::json& v) {
  std::string out;
  append(out, v);
  return out;
}

// Goes on past a match, so in {"Port":1,"PORT":3} the key "port" finds 3. The pointer leads into
// obj and is good only while obj lives unchanged.
const Value* lookup(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (fold_equal(it.key(), key)) found = &it.value();
  return found;
}

std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return "bool";
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    default: return "number";
  }
}

Error type_error(const Value& v, std::string_view path, std::string_view type) {
  std::string what(kind_name(v));
  // Numbers also show their value, as in "number 5.7", since the kind alone wouldn't explain a
  // range or fraction error.
  if (v.is_number()) what = "number " + write(v);
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type),
               ErrorKind::invalid);
}

// `key` finds the member; `path` serves only the error text, so it can name the full place, such
// as c.speed_limit. On failure `out` is untouched.
Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        std::string& out) {
  const Value* v = lookup(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(type_error(*v, path, "string"));
  out = v->get<std::string>();
  return {};
}

Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        bool& out) {
  const Value* v = lookup(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail(type_error(*v, path, "bool"));
  out = v->get<bool>();
  return {};
}

Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        std::int64_t& out) {
  const Value* v = lookup(obj, key);
  if (!v || v->is_null()) return {};
  // The library counts unsigned values as integers too, so they are excluded here and
  // range-checked below. A parsed 7 is stored unsigned and takes the second branch; -5 takes this
  // one.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  return fail(type_error(*v, path, "int"));
}

Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        std::uint64_t& out) {
  const Value* v = lookup(obj, key);
  if (!v || v->is_null()) return {};
  // Whole numbers parsed without a minus sign are stored unsigned, so this one test refuses -5 as
  // well as fractions and numbers beyond 64 bits, which the parser stores as floats.
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  return fail(type_error(*v, path, "uint64"));
}

}  // namespace zarvex::json
