// The one reading and writing engine behind every record. Each C++ type stands for one type
// word (Codec); a record's Schema rows drive the object form, the array form and the writer.
// The same algorithm runs over a parsed JSON value and over text, so the two differ only where
// they must: text visits members in text order, refuses repeated keys and locates its errors.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/records/errors.hpp"
#include "desktop/records/json_text.hpp"
#include "desktop/records/records.hpp"

namespace quorvane::records::detail {

using Status = Result<void>;

// Declared without a body, so a field type that has no specialization below fails to compile. A
// specialization pairs read, which fills `out` or returns an error, with write, which builds the
// JSON value; expected() is the wording that ends a type error.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Status read(const Json& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type_of(v, expected()));
    out = v.get_ref<const std::string&>();
    return {};
  }
  static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Status read(const Json& v, bool& out) {
    if (!v.is_boolean()) return fail(invalid_type_of(v, expected()));
    out = v.get<bool>();
    return {};
  }
  static Json write(bool v) { return v; }
};

// The empty word marks a type as unsupported: the requires clause below then rejects it, so a new
// width needs its word here before a record can use it.
template <class I>
constexpr std::string_view integer_word = "";
template <>
inline constexpr std::string_view integer_word<std::int32_t> = "i32";
template <>
inline constexpr std::string_view integer_word<std::int64_t> = "i64";
template <>
inline constexpr std::string_view integer_word<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view integer_word<std::uint64_t> = "u64";

// Only JSON integers, checked against the width and sign: 5.0 and true are not 5.
template <class I>
requires(!integer_word<I>.empty()) struct Codec<I> {
  static std::string expected() { return std::string(integer_word<I>); }
  static Status read(const Json& v, I& out) {
    // The unsigned test comes first because is_number_integer also holds for unsigned numbers.
    // Read as signed, 18446744073709551615 would turn into -1 and pass the i64 range check; read
    // as unsigned it is refused.
    if (v.is_number_unsigned()) return narrow(v.get<std::uint64_t>(), out);
    if (v.is_number_integer()) return narrow(v.get<std::int64_t>(), out);
    return fail(invalid_type_of(v, expected()));
  }
  static Json write(I v) { return v; }

 private:
  template <class W>
  static Status narrow(W wide, I& out) {
    // in_range compares by mathematical value, with no sign conversion, so -1 for a u16 is an
    // error and not 65535. The kind was right here, hence "invalid value" and not "invalid type".
    if (!std::in_range<I>(wide)) {
      return fail(invalid_value(fmt::format("integer `{}`", wide), expected()));
    }
    out = static_cast<I>(wide);
    return {};
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Status read(const Json& v, double& out) {
    // Integers are taken too: 7 reads as 7.0 and is written back as 7.0.
    if (!v.is_number()) return fail(invalid_type_of(v, expected()));
    out = v.get<double>();
    return {};
  }
  // JSON has no form for NaN or infinity, so they are written as null, which this codec's own read
  // refuses.
  static Json write(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
};

// Any JSON value, null included; never fails.
template <>
struct Codec<Json> {
  // There is no expected() here: nothing is refused, and read_text handles Json before it would
  // need the word.
  static Status read(const Json& v, Json& out) {
    out = v;
    return {};
  }
  static Json write(const Json& v) { return v; }
};

// Declared ahead of its definition because the list codec reads its elements through it, while the
// definition needs the Structured concept, which in turn needs is_list.
template <class T>
Status read_text(TextParser& p, T& out);

template <class E>
struct Codec<std::vector<E>> {
  static std::string expected() { return "a sequence"; }
  static Status read(const Json& v, std::vector<E>& out) {
    if (!v.is_array()) return fail(invalid_type_of(v, expected()));
    out.clear();
    out.reserve(v.size());
    for (const Json& element : v) {
      E item{};
      // The first bad element ends the read with its own error, without an index. `out` then still
      // holds the elements before it.
      if (auto r = Codec<E>::read(element, item); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  // At a '[' or '{' in the text.
  static Status read_text(TextParser& p, std::vector<E>& out) {
    // An object where a list belongs is refused at its opening brace, before its contents are
    // looked at.
    if (p.peek() == '{') {
      p.skip_byte();
      return fail(p.located(invalid_type("map", expected())));
    }
    if (auto r = p.enter(); !r) return r;
    out.clear();
    for (bool first = true;; first = false) {
      auto more = p.next_element(first);
      if (!more) return fail(std::move(more).error());
      if (!*more) return {};
      E item{};
      // The detail:: qualifier is needed: inside this class the plain name finds the member
      // read_text, which takes a list and not an element.
      if (auto r = detail::read_text(p, item); !r) return r;
      out.push_back(std::move(item));
    }
  }
  static Json write(const std::vector<E>& v) {
    Json array = Json::array();
    for (const E& item : v) array.push_back(Codec<E>::write(item));
    return array;
  }
};

template <class T>
constexpr bool is_list = false;
template <class E>
constexpr bool is_list<std::vector<E>> = true;

// Types whose text form starts with a bracket or a brace.
template <class T>
concept Structured = Record<T> || is_list<T>;

// Reads the next value of the text as a T; the error, if any, is already located.
template <class T>
Status read_text(TextParser& p, T& out) {
  // A Json field takes the parsed value as it stands, so there is no kind to check afterwards.
  if constexpr (std::is_same_v<T, Json>) {
    return p.parse_value(&out);
  } else {
    const auto next = p.peek();
    if (next == '[' || next == '{') {
      // A type with no bracketed form is refused here at once: '[' for an i32 gives "invalid type:
      // sequence, expected i32". Structured types handle their bracket themselves and locate their
      // own errors.
      if constexpr (Structured<T>) {
        return Codec<T>::read_text(p, out);
      } else {
        p.skip_byte();
        return fail(
            p.located(invalid_type(*next == '[' ? "sequence" : "map", Codec<T>::expected())));
      }
    }
    // Scalars go through the same Codec read as parsed values, so both forms share their wording
    // and text adds just the position. A list or record that meets a scalar also lands here and
    // gets its type error from that read.
    Json scalar;
    if (auto r = p.parse_value(&scalar); !r) return r;
    if (auto r = Codec<T>::read(scalar, out); !r) return fail(p.located(r.error()));
    return {};
  }
}

// Gives the type inside an optional field. It is empty for other types, so a presence that takes
// null on a plain field does not compile.
template <class M>
struct optional_of {};
template <class E>
struct optional_of<std::optional<E>> {
  using type = E;
};

// These two questions are separate: null may be allowed where a short array is not. An optional
// field takes null but needs its place in an array; a defaulted one may be left off the end but
// refuses null.
constexpr bool takes_null(Presence p) {
  return p != Presence::required && p != Presence::defaulted;
}
constexpr bool may_end_early(Presence p) {
  return p == Presence::defaulted || p == Presence::optional_defaulted;
}

// One member or element, by its field's type and presence.
template <Presence P, class M>
Status read_member(const Json& v, M& member) {
  if constexpr (!takes_null(P)) {
    return Codec<M>::read(v, member);
  } else {
    // Null leaves the member untouched, which means empty, since the whole-value readers start
    // from a fresh record.
    if (v.is_null()) return {};
    typename optional_of<M>::type value{};
    if (auto r = Codec<decltype(value)>::read(v, value); !r) return r;
    member = std::move(value);
    return {};
  }
}

template <Presence P, class M>
Status read_member(TextParser& p, M& member) {
  if constexpr (!takes_null(P)) {
    return read_text(p, member);
  } else {
    if (p.peek() == 'n') return p.parse_value(nullptr);  // null, or a syntax error
    typename optional_of<M>::type value{};
    // The value is built aside and moved in after success, so a failed read does not leave a
    // half-filled optional in the record.
    if (auto r = read_text(p, value); !r) return r;
    member = std::move(value);
    return {};
  }
}

// The members of an object value, in the value's (byte) order of keys.
class ValueMembers {
 public:
  // Keeps iterators into the object, which must therefore outlive this cursor. The four cursor
  // classes offer the same calls, which lets one object reader and one array reader serve both
  // parsed values and text.
  explicit ValueMembers(const Json& object) : it_(object.begin()), end_(object.end()) {}
  Result<bool> next() {
    // The iterator already stands on the first member, so the first call must not advance it;
    // otherwise that member would be lost.
    if (started_) ++it_;
    started_ = true;
    return it_ != end_;
  }
  std::string_view key() const { return it_.key(); }
  const Json& current() const { return it_.value(); }
  // A parsed value has nothing left to consume, unlike the text cursor, which must step over the
  // ignored member.
  Status skip() { return {}; }
  Status error(std::string message) const { return fail(std::move(message)); }

 private:
  Json::const_iterator it_, end_;
  bool started_ = false;
};

class ValueElements {
 public:
  explicit ValueElements(const Json& array) : array_(array) {}
  Result<bool> next() {
    if (index_ == array_.size()) return false;
    // Points into the array and is null until next() has returned true, so current() may be called
    // only after that.
    current_ = &array_[index_++];
    return true;
  }
  const Json& current() const { return *current_; }
  Status close(std::size_t fields) const {
    // Reached once every field has had an element. Five elements for a record of four fields give
    // "invalid length 5, expected fewer elements in array".
    if (array_.size() > fields)
      return fail(invalid_length(array_.size(), "fewer elements in array"));
    return {};
  }
  Status error(std::string message) const { return fail(std::move(message)); }

 private:
  const Json& array_;
  const Json* current_ = nullptr;
  std::size_t index_ = 0;
};

// The members of an object in the text, in the text's order, repeated keys included.
class TextMembers {
 public:
  explicit TextMembers(TextParser& p) : p_(p) {}
  Result<bool> next() {
    // The key is written into key_, so the view that key() returns lasts until the next call.
    auto more = p_.next_member(first_, key_);
    first_ = false;
    return more;
  }
  std::string_view key() const { return key_; }
  // Hands out the parser itself, which picks the text overload of read_member. After a member is
  // announced its value must be read or skipped before next(), or the parser would still stand on
  // that value.
  TextParser& current() const { return p_; }
  Status skip() { return p_.parse_value(nullptr); }  // still has to be well-formed
  Status error(std::string_view message) const { return fail(p_.located(message)); }

 private:
  TextParser& p_;
  std::string key_;
  bool first_ = true;
};

class TextElements {
 public:
  explicit TextElements(TextParser& p) : p_(p) {}
  Result<bool> next() {
    auto more = p_.next_element(first_);
    first_ = false;
    return more;
  }
  TextParser& current() const { return p_; }
  // Surplus elements in text are "trailing characters" (or "trailing comma").
  Status close(std::size_t) const { return p_.close_array(); }
  Status error(std::string_view message) const { return fail(p_.located(message)); }

 private:
  TextParser& p_;
  bool first_ = true;
};

template <Record T>
struct Codec<T> {
  static constexpr std::size_t count =
      std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;

  static std::string expected() { return fmt::format("struct {}", Schema<T>::name); }
  // Used when an array ends too soon, where the number of fields is what matters; one field gives
  // "with 1 element", without the plural.
  static std::string expected_elements() {
    return fmt::format("struct {} with {} element{}", Schema<T>::name, count,
                       count == 1 ? "" : "s");
  }

  static Status read(const Json& v, T& out) {
    if (v.is_object()) return read_object(ValueMembers(v), out);
    if (v.is_array()) return read_array(ValueElements(v), out);
    return fail(invalid_type_of(v, expected()));
  }
  // At a '[' or '{' in the text.
  static Status read_text(TextParser& p, T& out) {
    // Asked before enter, because the opening byte decides which form follows.
    const bool object = p.peek() == '{';
    if (auto r = p.enter(); !r) return r;
    if (object) return read_object(TextMembers(p), out);
    return read_array(TextElements(p), out);
  }

  static Json write(const T& record) {
    Json object = Json::object();
    for_each_field([&](auto, const auto& field) {
      // An empty result means the key is left out altogether, which differs from a key whose value
      // is null.
      if (auto value = written(record, field)) object.emplace(std::string(field.key), *value);
    });
    return object;
  }
  // Straight to compact text, members in declaration order.
  static std::string write_in_order(const T& record) {
    std::string text = "{";
    for_each_field([&](auto, const auto& field) {
      auto value = written(record, field);
      if (!value) return;
      // Tests the text and not the field index, because earlier fields may have been left out: a
      // first written field at index 2 must not get a comma.
      if (text.size() > 1) text += ',';
      text += to_text(Json(std::string(field.key)));
      text += ':';
      text += to_text(*value);
    });
    text += '}';
    return text;
  }

 private:
  template <class F>
  static void for_each_field(F&& f) {
    // Expands to one call per schema row, in declaration order. The index arrives as a
    // compile-time constant and the field types may differ. The expansion cannot be broken off, so
    // callbacks that want to stop keep a flag and return early.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Schema<T>::fields)), ...);
    }
    (std::make_index_sequence<count>{});
  }

  template <class Field>
  static constexpr Presence presence_of = std::remove_cvref_t<Field>::presence;

  // The member's written value, or none when the key is left out.
  template <class Field>
  static std::optional<Json> written(const T& record, const Field& field) {
    const auto& member = record.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    // Required and defaulted fields are written whatever they hold. An empty optional becomes
    // null, unless its presence is left_out, in which case the key disappears.
    if constexpr (!takes_null(Field::presence)) {
      return Codec<M>::write(member);
    } else {
      if (member) return Codec<typename optional_of<M>::type>::write(*member);
      if (Field::presence == Presence::left_out) return std::nullopt;
      return Json(nullptr);
    }
  }

  template <class Members>
  static Status read_object(Members members, T& out) {
    // One flag per schema row, used both to catch repeats and to find what is missing at the end.
    std::array<bool, count> seen{};
    while (true) {
      auto more = members.next();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      const std::string_view key = members.key();
      bool matched = false;
      Status status;
      for_each_field([&](auto index, const auto& field) {
        if (matched || field.key != key) return;
        matched = true;
        // Text alone can get here, as a parsed object holds a key once. Unknown keys have no flag,
        // so repeating them is allowed.
        if (seen[index]) {
          status = members.error(duplicate_field(key));
          return;
        }
        seen[index] = true;
        status = read_member<presence_of<decltype(field)>>(members.current(), out.*field.member);
      });
      // Unknown members are ignored, but in text they must still be parsed to reach the next one.
      if (!matched) status = members.skip();
      if (!status) return status;
    }
    // Wrong values were met while visiting; missing fields only now, in declaration order.
    Status status;
    for_each_field([&](auto index, const auto& field) {
      // Other presences keep the value the fresh record started with. Testing status first keeps
      // the first missing field from being overwritten by a later one.
      if (status && !seen[index] && presence_of<decltype(field)> == Presence::required) {
        status = members.error(missing_field(field.key));
      }
    });
    return status;
  }

  template <class Elements>
  static Status read_array(Elements elements, T& out) {
    bool ended = false;
    Status status;
    for_each_field([&](auto index, const auto& field) {
      if (!status) return;
      if (!ended) {
        auto more = elements.next();
        if (!more) {
          status = fail(std::move(more).error());
          return;
        }
        ended = !*more;
      }
      constexpr Presence presence = presence_of<decltype(field)>;
      // Past the end of the array, the remaining fields are judged by presence alone. For the test
      // record Kinds, ["x"] stops at index 1, an optional field, with "invalid length 1";
      // ["x",null] passes because the last two fields may be left off.
      if (!ended) {
        status = read_member<presence>(elements.current(), out.*field.member);
      } else if (!may_end_early(presence)) {
        status = elements.error(invalid_length(index, expected_elements()));
      }
    });
    // When the array ended early the cursor has already met its end, so closing it again would
    // make the text parser look for a second bracket.
    if (!status || ended) return status;
    return elements.close(count);
  }
};

template <class T>
Result<T> read_whole_value(const Json& value) {
  // Exceptions from the JSON library or from allocation become an ordinary error, so callers have
  // one failure path. The braces on `out` matter: they give fields without an initializer a zero
  // or empty value.
  try {
    T out{};
    if (auto r = Codec<T>::read(value, out); !r) return fail(std::move(r).error());
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

template <class T>
Result<T> read_whole_text(std::string_view text) {
  try {
    TextParser parser(text);
    T out{};
    if (auto r = read_text(parser, out); !r) return fail(std::move(r).error());
    // Runs after a good read, so what follows the value can still make the whole text fail.
    if (auto r = parser.finish(); !r) return fail(std::move(r).error());
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace quorvane::records::detail

namespace quorvane::records {

template <Record T>
Result<T> from_value(const Json& value) {
  return detail::read_whole_value<T>(value);
}

template <Record T>
Result<T> from_text(std::string_view text) {
  return detail::read_whole_text<T>(text);
}

template <Record T>
Result<std::vector<T>> list_from_value(const Json& value) {
  return detail::read_whole_value<std::vector<T>>(value);
}

template <Record T>
Result<std::vector<T>> list_from_text(std::string_view text) {
  return detail::read_whole_text<std::vector<T>>(text);
}

template <Record T>
Json to_value(const T& record) {
  return detail::Codec<T>::write(record);
}

template <Record T>
Json list_to_value(const std::vector<T>& records) {
  return detail::Codec<std::vector<T>>::write(records);
}

}  // namespace quorvane::records
