/*
 * Tests the SOCKS5 parsers, the target check, the reply encoders and the IPv6 text form with
 * tables of literal bytes. The parser tables go through one helper that feeds every prefix of a
 * message, then the whole, then the whole with extra bytes, so a new row covers split delivery as
 * well as the final result. Rows that expect an error give its exact text, so changing a message
 * in the parser means changing it here.
 */
#include "core/internal/client/socks5/request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/client/socks5/address_codec.hpp"
#include "core/internal/client/socks5/testing/bytes.hpp"

namespace zarvex::socks5 {
namespace {

using namespace testing;

// A stream parser must ask for more at every prefix (never for more than the message, so an
// exact reader takes no byte past it) or fail as the whole does; the whole gives `want`, and
// bytes after the message are left alone.
template <typename T, typename Parse>
void expect_at_every_split(Parse parse, const Bytes& msg, const Result<T>& want) {
  // Starts at k = 0, so the empty input is covered too and must ask for more bytes.
  for (std::size_t k = 0; k < msg.size(); ++k) {
    SCOPED_TRACE("first piece " + std::to_string(k) + " bytes");
    auto r = parse(std::span(msg).first(k));
    // An error may show before the message is complete: a request with version 4 asks for more at
    // 0 to 3 bytes and fails from the fourth on. A prefix of a valid message must not fail.
    if (!r) {
      ASSERT_FALSE(want.has_value()) << r.error().text();
      EXPECT_EQ(r.error().text(), want.error().text());
      continue;
    }
    ASSERT_FALSE(r->value.has_value());
    // The size must exceed what was given, or a reader that waits for that many bytes would call
    // again with the same input and make no progress.
    EXPECT_GT(r->size, k);
    EXPECT_LE(r->size, msg.size());
  }
  // The two extra bytes stand for data that follows at once. The parser must still report
  // msg.size(), and a port read from the end of the input would come out as 0xABCD.
  const Bytes longer = cat({msg, {0xAB, 0xCD}});
  for (const Bytes* in : std::array{&msg, &longer}) {
    auto r = parse(std::span<const std::uint8_t>(*in));
    if (!want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), want.error().text());
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->value.has_value());
    EXPECT_EQ(*r->value, *want);
    EXPECT_EQ(r->size, msg.size());
  }
}

TEST(Socks5Greeting, TableAtEverySplit) {
  Bytes all_methods{kVersion, 255};
  // The values 1 to 254 map to themselves and 255 maps to 0, so method 0 is the last of 255
  // entries. It is found only if the whole list is searched, and the message is 2 + 255 = 257
  // bytes long.
  for (int m = 1; m <= 255; ++m)
    all_methods.push_back(static_cast<std::uint8_t>(m % 255));  // 0 comes last
  struct Row {
    const char* title;
    Bytes in;
    Result<Greeting> want;
  };
  const Row rows[] = {
      {"no auth only", {5, 1, 0}, Greeting{true}},
      {"no auth among others", {5, 3, 2, 1, 0}, Greeting{true}},
      {"username/password only", {5, 1, 2}, Greeting{false}},
      {"no methods", {5, 0}, Greeting{false}},
      {"255 methods, no auth last", all_methods, Greeting{true}},
      {"version 4", {4, 1, 0}, fail("不支持的 SOCKS 版本: 4")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    expect_at_every_split<Greeting>(parse_greeting, row.in, row.want);
  }
}

TEST(Socks5Request, TableAtEverySplit) {
  // The longest name a one-byte length can describe; its request takes 4 + 1 + 255 + 2 = 262
  // bytes.
  const std::string name255(255, 'a');
  struct Row {
    const char* title;
    Bytes in;
    Result<Request> want;
  };
  // Rows with several faults pin the order of the checks: 4 2 1 1 has a bad version, command and
  // reserved byte and must report the version, while 5 2 1 1 must report the reserved byte.
  // Failing rows of four bytes also show that the error needs no address bytes.
  const Row rows[] = {
      {"connect IPv4", {5, 1, 0, 1, 127, 0, 0, 1, 0x00, 0x50}, Request{5, 1, 1, "127.0.0.1", 80}},
      {"connect name", cat({{5, 1, 0, 3}, name_bytes("example.com"), {0x01, 0xBB}}),
       Request{5, 1, 3, "example.com", 443}},
      {"name of 255 bytes", cat({{5, 1, 0, 3}, name_bytes(name255), {0xFF, 0xFF}}),
       Request{5, 1, 3, name255, 65535}},
      {"empty name", {5, 1, 0, 3, 0, 0, 1}, Request{5, 1, 3, "", 1}},
      {"connect IPv6",
       {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22},
       Request{5, 1, 4, "2001:db8::1", 22}},
      {"IPv4-mapped IPv6 prints dotted",
       {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7, 0, 80},
       Request{5, 1, 4, "10.0.0.7", 80}},
      {"udp associate", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, Request{5, 3, 1, "0.0.0.0", 0}},
      {"version 4", {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, fail("不支持的 SOCKS 版本: 4")},
      {"version before reserved", {4, 2, 1, 1}, fail("不支持的 SOCKS 版本: 4")},
      {"reserved not 0", {5, 1, 1, 1, 1, 2, 3, 4, 0, 80}, fail("保留字段不为 0")},
      {"reserved before command", {5, 2, 1, 1}, fail("保留字段不为 0")},
      {"bind", {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, fail("不支持的命令: 2")},
      {"command 0", {5, 0, 0, 1}, fail("不支持的命令: 0")},
      {"command before address type", {5, 4, 0, 9}, fail("不支持的命令: 4")},
      {"address type 2", {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}, fail("不支持的地址类型: 2")},
      {"address type 5", {5, 1, 0, 5}, fail("不支持的地址类型: 5")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    expect_at_every_split<Request>(parse_request, row.in, row.want);
  }
}

TEST(Socks5Request, NameWithNulIsRefused) {
  // The explicit length of 18 keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "evil.com" and the check would pass.
  Request r{5, 1, kAtypDomain, std::string("evil.com\0.good.com", 18), 80};
  auto ok = check_target(r);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "域名包含空字符");
  EXPECT_TRUE(check_target(Request{5, 1, kAtypDomain, "good.com", 80}));
  // Its reply must not read the part before the NUL as an address.
  Request looks_like_ip{5, 1, kAtypDomain, std::string("1.2.3.4\0", 8), 80};
  EXPECT_EQ(encode_reply(kRepGeneralFailure, looks_like_ip),
            (std::array<std::uint8_t, 10>{5, 1, 0, 1, 0, 0, 0, 0, 0, 80}));
}

TEST(Socks5Reply, NamesTheTarget) {
  using Reply = std::array<std::uint8_t, kReplySize>;
  struct Row {
    const char* title;
    std::uint8_t rep;
    Request target;
    Reply want;
  };
  // The ports show the byte order: 8080 is 0x1F90 and goes out as 0x1F, 0x90. The last row shows
  // that IPv4-mapped text yields its IPv4 bytes, unlike the plain IPv6 row above it, which gives
  // zeros.
  const Row rows[] = {
      {"IPv4 success", 0, {5, 1, 1, "93.184.216.34", 443}, {5, 0, 0, 1, 93, 184, 216, 34, 1, 0xBB}},
      {"IPv4 failure", 1, {5, 1, 1, "1.2.3.4", 80}, {5, 1, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"name", 0, {5, 1, 3, "example.com", 8080}, {5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90}},
      {"IPv6", 0, {5, 1, 4, "2001:db8::1", 65535}, {5, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF}},
      {"IPv4-mapped text", 1, {5, 1, 4, "::ffff:10.1.2.3", 1}, {5, 1, 0, 1, 10, 1, 2, 3, 0, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(encode_reply(row.rep, row.target), row.want);
  }
  // Port 40000 is 0x9C40.
  EXPECT_EQ(encode_udp_reply("127.0.0.1", 40000), (Reply{5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40}));
  EXPECT_EQ(encode_udp_reply("::1", 53), (Reply{5, 0, 0, 1, 127, 0, 0, 1, 0, 53}));
  EXPECT_EQ(encode_method_choice(kMethodNoAcceptable), (std::array<std::uint8_t, 2>{5, 0xFF}));
}

TEST(Socks5Address, IPv6TextInStandardForm) {
  struct Row {
    std::array<std::uint8_t, 16> in;
    const char* want;
  };
  // The longest run of zero groups is the one shortened, even when it comes second:
  // 1,0,0,2,0,0,0,3 gives 1:0:0:2::3. Only the ffff-mapped form prints as dotted IPv4; the same
  // layout without ffff stays hexadecimal, so 1,2,3,4 at the end gives ::102:304.
  const Row rows[] = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // A single zero group stays; the first of two equal runs is compressed.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}, "1::2:0:0:3:4"},
      {{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1}, "192.168.1.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
  };
  for (const auto& row : rows) EXPECT_EQ(ipv6_text(row.in), row.want);
}

}  // namespace
}  // namespace zarvex::socks5
