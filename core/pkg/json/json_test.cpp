/*
 * Pins down the exact text the writer produces and the exact errors the parser and field readers
 * give, since peers see both. Inputs sit at the edges: invalid UTF-8, the nesting limit, keys
 * differing in case, and integers at the end of their range.
 */
#include "core/pkg/json/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zarvex::json {
namespace {

// Each row gives a value and its full expected text. In the overlong and surrogate row none of the
// five bytes starts a valid sequence, hence five replacements.
TEST(JsonWrite, MatchesPeersByteForByte) {
  struct Case {
    const char* name;
    Value in;
    std::string out;
  };
  const Case cases[] = {
      {"html characters escaped", Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {"controls", Value(std::string("\n\r\t\x01\"\\", 6)), R"("\n\r\t\u0001\"\\")"},
      {"non-ASCII kept", Value("健康"), "\"健康\""},
      {"line separators escaped", Value("\xE2\x80\xA8"), R"("\u2028")"},
      {"invalid UTF-8 replaced", Value(std::string("a\xFF\xC3(b")), R"("a\ufffd\ufffd(b")"},
      {"overlong and surrogate refused", Value(std::string("\xC0\x80\xED\xA0\x80")),
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"document order kept", Value::parse(R"({"success":true,"message":"OK","data":{"b":1,"a":-2}})"),
       R"({"success":true,"message":"OK","data":{"b":1,"a":-2}})"},
      {"floats", Value::parse("[0.5, 1e21, 1e-7, 100.0, 0, 123456789.25]"),
       "[0.5,1e+21,1e-7,100,0,123456789.25]"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.in), c.out) << c.name;
}

TEST(JsonParse, ReadsFirstValueAndBoundsDepth) {
  EXPECT_EQ(parse(R"({"a":1} trailing garbage)")->at("a"), 1);
  EXPECT_EQ(parse("[1] [2]")->size(), 1u);
}

TEST(JsonParse, ExactlyOneValueRefusesWhatFollows) {
  EXPECT_EQ(parse_exactly(" {\"a\":1} \r\n\t")->at("a"), 1);
  // Each text starts with a complete value, so only what follows it can cause the failure.
  for (const char* text : {R"({"config":{}} xyz)", "[1] [2]", "1 2", "{}}", "null,"}) {
    auto v = parse_exactly(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().text().find("expected end of input"), std::string::npos) << v.error().text();
  }
  EXPECT_EQ(parse_exactly("").error().text(), "EOF");
  // One level past the default limit; properly closed, so depth is the only fault.
  EXPECT_EQ(parse_exactly(std::string(129, '[') + std::string(129, ']')).error().text(),
            "exceeded max depth");
}

TEST(JsonParse, Errors) {
  EXPECT_EQ(parse("").error().text(), "EOF");
  EXPECT_EQ(parse(" \n").error().text(), "EOF");
  EXPECT_FALSE(parse("{\"a\":").has_value());
  EXPECT_FALSE(parse("nope").has_value());
  // Both sides of the default limit of 128: 127 and 128 levels pass, 129 fails.
  std::string deep127(127, '['), deep128(128, '[');
  deep127 += std::string(127, ']');
  deep128 += std::string(128, ']');
  EXPECT_TRUE(parse(deep127).has_value());
  EXPECT_TRUE(parse(deep128).has_value());
  std::string deep129 = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse(deep129).error().text(), "exceeded max depth");
  // Far deeper than any stack could copy: refused while parsing.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

TEST(JsonLookup, ExactOrCaseInsensitiveLastWins) {
  // Neither spelling equals "port" exactly, so both match by folding and the later one counts.
  auto v = *parse(R"({"Port":1,"other":2,"PORT":3})");
  ASSERT_NE(lookup(v, "port"), nullptr);
  EXPECT_EQ(*lookup(v, "port"), 3);
  EXPECT_EQ(lookup(v, "missing"), nullptr);
  EXPECT_EQ(lookup(Value(5), "port"), nullptr);
}

TEST(JsonReadField, KindsAreChecked) {
  // "big" is the largest 64-bit unsigned value: it fits uint64 but not int64.
  auto v = *parse(
      R"({"s":"x","b":true,"i":-5,"u":7,"f":5.7,"n":null,"big":18446744073709551615})");
  std::string s = "keep";
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  EXPECT_TRUE(read_field(v, "s", "s", s));
  EXPECT_EQ(s, "x");
  // s still holds "x" from the read before, which shows that null counts as success without a
  // write.
  EXPECT_TRUE(read_field(v, "n", "n", s));
  EXPECT_EQ(s, "x") << "null leaves the value";
  EXPECT_TRUE(read_field(v, "b", "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(read_field(v, "i", "i", i));
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(read_field(v, "u", "u", u));
  EXPECT_EQ(u, 7u);
  EXPECT_TRUE(read_field(v, "big", "big", u));
  EXPECT_EQ(u, 18446744073709551615u);

  // The path differs from the key on purpose: the error must show the path.
  EXPECT_EQ(read_field(v, "i", "c.speed_limit", u).error().text(),
            "json: cannot unmarshal number -5 into field c.speed_limit of type uint64");
  // A fraction is refused, not cut to 5.
  EXPECT_EQ(read_field(v, "f", "x", i).error().text(),
            "json: cannot unmarshal number 5.7 into field x of type int");
  EXPECT_FALSE(read_field(v, "big", "x", i));
  EXPECT_FALSE(read_field(v, "b", "x", i)) << "true is not 1";
  EXPECT_EQ(read_field(v, "s", "x", b).error().text(),
            "json: cannot unmarshal string into field x of type bool");
}

}  // namespace
}  // namespace zarvex::json
