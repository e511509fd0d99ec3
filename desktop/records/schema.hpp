// How a record is declared: its name and one row per field (key, member, presence). The rows'
// order is the array form's order, the order missing fields are checked in, and the written
// order of the JSON-RPC request. The engine that reads and writes by these rows is engine.hpp.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <tuple>

namespace quorvane::records {

// Objects keep their members in byte order of the key, one member per key.
using Json = nlohmann::json;

enum class Presence {
  required,            // must be present; null only for an any-JSON member
  optional,            // absent or null gives none; written as null when none
  defaulted,           // absent gives the member's initial value; null is refused
  optional_defaulted,  // absent or null gives none, and so does a short array form
  left_out,            // written only: the key is left out when none
};

template <class Record, class Member, Presence P>
struct Field {
  static constexpr Presence presence = P;
  std::string_view key;
  Member Record::*member;
};

template <class M>
constexpr bool is_optional = false;
template <class M>
constexpr bool is_optional<std::optional<M>> = true;

template <Presence P, class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
  static_assert(is_optional<M> == (P != Presence::required && P != Presence::defaulted),
                "members that may be none are std::optional, and only those");
  return Field<R, M, P>{key, member};
}

constexpr auto required(std::string_view key, auto member) {
  return field<Presence::required>(key, member);
}
constexpr auto optional(std::string_view key, auto member) {
  return field<Presence::optional>(key, member);
}
constexpr auto defaulted(std::string_view key, auto member) {
  return field<Presence::defaulted>(key, member);
}
constexpr auto optional_defaulted(std::string_view key, auto member) {
  return field<Presence::optional_defaulted>(key, member);
}
constexpr auto left_out(std::string_view key, auto member) {
  return field<Presence::left_out>(key, member);
}

// Specialised next to each record with `name` and `fields` (a tuple of rows).
template <class T>
struct Schema;

template <class T>
concept Record = requires {
  Schema<T>::name;
  Schema<T>::fields;
};

}  // namespace quorvane::records

// Declares a record's schema: QV_RECORD(Name, required("key", &R::key), ...). The name the
// error texts carry is the type's own name.
#define QV_RECORD(Type, ...)                                \
  template <>                                               \
  struct Schema<Type> {                                     \
    using R = Type;                                         \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

// For records that share another's rows under their own name.
#define QV_RECORD_LIKE(Type, Rows)                  \
  template <>                                       \
  struct Schema<Type> {                             \
    static constexpr std::string_view name = #Type; \
    static constexpr auto fields = Rows;            \
  }
