// The text side: syntax errors and their positions, the nesting limit, and the written form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "desktop/records/records.hpp"

namespace quorvane::records {
namespace {

// Both views point at string literals, which outlive the table. Neither the inputs nor the
// expected errors may hold a zero byte, because a view made from a literal ends at the first one.
struct TextCase {
  std::string_view input;
  std::string_view error;  // empty: parses
};

TEST(JsonText, SyntaxErrorsCarryTheirPosition) {
  const TextCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {" {\"a\":1} \r\n\t", ""},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n{}", "trailing characters at line 2 column 1"},
      {"01", "trailing characters at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud83d\\ude00\"", ""},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe4\xbd\xa0\"", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.input);
    // A successful parse is compared as an empty text, which is how an empty expected error
    // demands success.
    EXPECT_EQ(parsed ? "" : parsed.error(), c.error) << "input: " << c.input;
  }
}

// Hides the record type behind one signature, so that reads of different records can share a table
// of plain function pointers.
template <class T>
std::string text_error(std::string_view input) {
  auto read = from_text<T>(input);
  return read ? "" : read.error();
}

// The column shows when a problem is noticed. A wrong number is located at its last digit, a wrong
// array at its opening bracket before its elements are read, a missing field at the closing brace.
// A repeated key is refused once its colon is consumed, which is column 10 after the nine bytes of
// "success" with its quotes.
TEST(JsonText, RecordErrorsCarryTheirPosition) {
  using Core = ZarvexApiResponse;
  using Health = HealthCheckResponse;
  const struct {
    std::string (*read)(std::string_view);
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {text_error<Core>, "{\n  \"success\": 1\n}",
       "invalid type: integer `1`, expected a boolean at line 2 column 14"},
      {text_error<Core>, R"({"message":"m"})", "missing field `success` at line 1 column 15"},
      {text_error<Core>, "{\"success\":true,\n\"success\":true}",
       "duplicate field `success` at line 2 column 10"},
      {text_error<Core>, "[true]",
       "invalid length 1, expected struct ZarvexApiResponse with 3 elements at line 1 column 6"},
      {text_error<Core>, "[true, null, {}, 1]", "trailing characters at line 1 column 18"},
      {text_error<Core>, "404 page not found",
       "invalid type: integer `404`, expected struct ZarvexApiResponse at line 1 column 3"},
      {text_error<Core>, R"("ok")",
       R"(invalid type: string "ok", expected struct ZarvexApiResponse at line 1 column 4)"},
      {text_error<Health>, R"({"message":[1]})",
       "invalid type: sequence, expected a string at line 1 column 12"},
      // A skipped member must still be well-formed.
      {text_error<Health>, R"({"x":[1,,],"message":"ok"})", "expected value at line 1 column 9"},
      {text_error<Health>, "{\"message\":\"ok\"} \n\r\t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

// Wraps inner in depth arrays: nested(2, "1") is [[1]]. The depth must not be negative, since it
// becomes an unsigned string length.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonText, NestingLimitHoldsWhileParsing) {
  EXPECT_TRUE(parse(nested(127)));
  // Column 128 is the 128th opening bracket itself, so the parser stops there and sees none of the
  // closing ones.
  EXPECT_EQ(parse(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // Far beyond the limit: refused without recursing or building anything deep.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error(),
            "recursion limit exceeded at line 1 column 128");

  // The record's own object is the first level, so it bounds `result` and skipped members too.
  const auto reply = [](std::string_view member, int depth) {
    // Doubled braces are literal ones to fmt; the two single pairs take the member's name and its
    // nested value.
    return fmt::format(R"({{"jsonrpc":"2.0","id":"x","{}":{}}})", member, nested(depth, "1"));
  };
  // 126 arrays inside the record's object make 127 levels, exactly the limit.
  EXPECT_TRUE(from_text<JsonRpcResponse>(reply("result", 126)));
  // The text up to and including the colon after "result" takes 35 bytes, and the 127th bracket,
  // level 128, follows at 35 + 127 = 162.
  EXPECT_EQ(from_text<JsonRpcResponse>(reply("result", 127)).error(),
            "recursion limit exceeded at line 1 column 162");
  // A member that no field takes is still walked to find its end, so the same depth counts there.
  EXPECT_TRUE(from_text<JsonRpcResponse>(reply("unknown", 126)));
  EXPECT_FALSE(from_text<JsonRpcResponse>(reply("unknown", 127)));
}

TEST(JsonText, NumbersKeepTheirKind) {
  // The largest unsigned 64-bit value and the smallest signed one stay integers. One step below
  // the latter no longer fits and becomes a float.
  EXPECT_TRUE(parse("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse("-9223372036854775809")->is_number_float());
  // A fraction or an exponent makes a float even when the value is whole.
  EXPECT_TRUE(parse("5.0")->is_number_float());
  EXPECT_TRUE(parse("1e3")->is_number_float());
  // A number too small for a double becomes zero, while one too large, such as 1e400, is an error.
  EXPECT_EQ(*parse("1e-400"), Json(0.0));
  EXPECT_EQ(parse(R"({"a":1,"a":2})")->at("a"), 2);  // the last occurrence is kept
}

TEST(RecordWriting, KeysInByteOrderAndNullsForNone) {
  // A whole double keeps its ".0", so a reader still sees a float.
  EXPECT_EQ(to_text(to_value(UserInfo{"1", "e@x", 5.0, true, {}})),
            R"({"balance":5.0,"email":"e@x","id":"1","is_active":true,"my_invite_code":null})");
  EXPECT_EQ(to_text(to_value(EncryptedHttpResponse{200, "b", "r", "e"})),
            R"({"body":"b","error":"e","raw_body":"r","status_code":200})");
  // The error is none and its row is left_out, so the key is absent; my_invite_code above has an
  // optional row and becomes null.
  EXPECT_EQ(to_text(to_value(SpeedTestResult{"a", "i", 3, true, {}})),
            R"({"address":"a","duration_ms":3,"ip":"i","success":true})");
  // The defaults for encrypt and protocol are written like any other value, and an empty string
  // stays an empty string instead of null.
  EXPECT_EQ(
      to_text(to_value(SpeedTestServer{})),
      R"({"encrypt":true,"id":null,"protocol":"tcp","server_addr":"","test_url":"","token":null,"ws_ip":null,"ws_tls":null})");
  EXPECT_EQ(to_text(to_value(DomainSpeedTestResponse{})), R"({"results":[]})");
  // Not finite: null.
  EXPECT_EQ(to_value(UserInfo{"1", "e", std::nan(""), false, {}}).at("balance"), Json(nullptr));
  // The check is on the value and not on its text: to_value has already replaced the number before
  // anything is written out.
  EXPECT_EQ(to_value(UserInfo{"1", "e", std::numeric_limits<double>::infinity(), false, {}})
                .at("balance"),
            Json(nullptr));
}

TEST(RecordWriting, TextsAreEscapedOnlyWhereJsonNeeds) {
  EXPECT_EQ(to_text(Json("q\" b\\ /\b\f\n\r\t\x01 你好")), R"("q\" b\\ /\b\f\n\r\t\u0001 你好")");
}

TEST(RecordWriting, InvalidUtf8IsReplacedNotThrown) {
  // The id holds two bytes that can't begin a character, and each gets its own replacement. The
  // email ends in the middle of a two-byte character.
  const UserInfo user{"\xff\xfe", "ok\xc3", 0.0, false, {}};
  std::string text;
  EXPECT_NO_THROW(text = to_text(to_value(user)));
  EXPECT_NE(text.find("\"id\":\"\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
  // Requests are written by a separate function, so the replacement is checked there as well.
  JsonRpcRequest request{"2.0", "m\xff", Json::object(), "x"};
  EXPECT_NO_THROW(text = write_request(request));
  EXPECT_EQ(text, "{\"jsonrpc\":\"2.0\",\"method\":\"m\xEF\xBF\xBD\",\"params\":{},\"id\":\"x\"}");
}

TEST(RecordWriting, RequestKeepsDeclaredOrderAndCompactForm) {
  JsonRpcRequest request;
  // The jsonrpc member is not set here, so the "2.0" expected below is the record's default.
  request.method = "validateCoupon";
  request.params = Json::object();
  // Inserted as b, then a, but written as a, then b: only the request's own members keep their
  // declared order, while objects inside params are sorted by key.
  request.params["b"] = 1;
  request.params["a"] = Json::array({1, "two words", nullptr, 2.5});
  request.id = "0b7e5f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(
      write_request(request),
      R"({"jsonrpc":"2.0","method":"validateCoupon","params":{"a":[1,"two words",null,2.5],"b":1},"id":"0b7e5f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b"})");
}

TEST(RecordWriting, NodeExtraConfigDebugText) {
  NodeExtraConfig extra;
  // Quotes, the backslash and the newline must all come out escaped, which keeps the log entry on
  // one line.
  extra.cf_ips = "1.1.1.1, \"2\"\\\n";
  EXPECT_EQ(
      to_debug_text(extra),
      R"(NodeExtraConfig { cf_ips: Some("1.1.1.1, \"2\"\\\n"), ws_tls: None, ws_path: None, server_addr: None })");
}

}  // namespace
}  // namespace quorvane::records
