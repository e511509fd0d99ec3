// JSON as the control API speaks it: one parse function for every outside text (one value,
// trailing bytes ignored or refused, nesting bounded while parsing), lenient field lookup, and a writer
// whose output matches what peers expect byte for byte (<, > and & escaped, invalid UTF-8
// replaced, never throws).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/pkg/result/result.hpp"

namespace zarvex::json {

// Keeps members in document order; the writer keeps that order too.
using Value = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

// Reads the first JSON value of text and ignores what follows it. An empty text is "EOF".
Result<Value> parse(std::string_view text, int max_depth = kMaxDepth);
// The same, for a text that must be one JSON value and nothing else: anything but white space
// after the value fails.
Result<Value> parse_exactly(std::string_view text, int max_depth = kMaxDepth);

// Compact JSON text.
std::string write(const Value& v);
std::string write(const nlohmann::json& v);

// The member matching key exactly or, failing that, without regard to ASCII letter case;
// the last such member in document order wins. Null when absent or obj is not an object.
const Value* lookup(const Value& obj, std::string_view key);

// Lenient field readers: an absent key or JSON null leaves `out` unchanged. A value of the
// wrong kind, a fraction or out-of-range number for an integer, fails with a reader error
// naming the field path.
Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        std::string& out);
Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        bool& out);
Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        std::int64_t& out);
Result<void> read_field(const Value& obj, std::string_view key, std::string_view path,
                        std::uint64_t& out);

// "json: cannot unmarshal <kind> into field <path> of type <type>"
Error type_error(const Value& v, std::string_view path, std::string_view type);
// The JSON kind as the reader's errors name it: "string", "number", "object", ...
std::string_view kind_name(const Value& v);

}  // namespace zarvex::json
