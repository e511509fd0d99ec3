/*
 * Checks JSON answer parsing, record selection, query URL building, address sorting and host
 * splitting without a network. Most tests walk a table of inputs and expected outputs, so a new
 * case is one more row. The record tests follow the order of a lookup: a body goes through
 * parse_dns_response, and the parsed response then goes to records_of.
 */
#include "core/internal/doh/dns_json.hpp"

#include <gtest/gtest.h>

namespace zarvex::doh {
namespace {

using Strings = std::vector<std::string>;

TEST(DnsJson, ParsesAnswers) {
  struct Case {
    const char* title;
    const char* body;
    const char* error;  // null: parses
    std::int64_t status;
    std::size_t answers;
  };
  const Case cases[] = {
      {"full answer",
       R"({"Status":0,"TC":false,"RD":true,"RA":true,"AD":false,"CD":false,
           "Question":[{"name":"a.test.","type":1}],
           "Answer":[{"name":"a.test.","type":5,"TTL":30,"data":"b.test."},
                     {"name":"b.test.","type":1,"TTL":30,"data":"192.0.2.1"}]})",
       nullptr, 0, 2},
      {"keys in another letter case", R"({"status":2,"answer":[{"NAME":"x","Type":1}]})", nullptr,
       2, 1},
      {"no answer key", R"({"Status":3})", nullptr, 3, 0},
      {"null answer and null entries", R"({"Status":0,"Answer":null})", nullptr, 0, 0},
      {"null document", "null", nullptr, 0, 0},
      {"trailing bytes after the value", R"({"Status":0} garbage)", nullptr, 0, 0},
      {"empty body", "", "EOF", 0, 0},
      {"not JSON", "<html>", "", 0, 0},
      {"array document", "[]", "json: cannot unmarshal array into field DNSResponse of type doh.DNSResponse", 0, 0},
      {"status as text", R"({"Status":"0"})",
       "json: cannot unmarshal string into field DNSResponse.Status of type int", 0, 0},
      {"status as fraction", R"({"Status":0.5})", "", 0, 0},
      {"flag as number", R"({"TC":1})", "json: cannot unmarshal number 1 into field DNSResponse.TC of type bool", 0, 0},
      {"answer not a list", R"({"Answer":{}})",
       "json: cannot unmarshal object into field DNSResponse.Answer of type []doh.Answer", 0, 0},
      {"answer entry not an object", R"({"Answer":[1]})", "", 0, 0},
      {"data as number", R"({"Answer":[{"type":1,"data":1}]})",
       "json: cannot unmarshal number 1 into field DNSResponse.Answer.data of type string", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto r = parse_dns_response(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      // An empty text accepts a failure of whatever wording; a non-empty one must equal the whole
      // error text.
      if (*c.error) {
        EXPECT_EQ(r.error().text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->answer.size(), c.answers);
  }
}

TEST(DnsJson, DeepNestingIsRefusedNotRecursed) {
  // The brackets balance, so depth rather than bad syntax strains the parser: one stack frame per
  // level would mean 100000 frames. The test passes only if the call returns with a failure.
  std::string deep = R"({"Answer":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_dns_response(deep));
}

TEST(DnsJson, RecordsOfTheAskedType) {
  auto r = parse_dns_response(
      R"({"Status":0,"Answer":[{"type":5,"data":"c."},{"type":1,"data":"192.0.2.1"},
          {"type":28,"data":"2001:db8::1"},{"type":1,"data":"192.0.2.2"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(records_of(*r, "h", "A").value(), (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(records_of(*r, "h", "AAAA").value(), (Strings{"2001:db8::1"}));

  // The status is 0 and the list is not empty, yet it holds just a type 5 record, so asking for A
  // must still fail.
  auto alias = parse_dns_response(R"({"Status":0,"Answer":[{"type":5,"data":"c."}]})");
  EXPECT_EQ(records_of(*alias, "a.test", "A").error().text(), "no A records found for a.test");
  // With a non-zero status and no Answer key both failures would apply; the text shows that the
  // status wins.
  auto nx = parse_dns_response(R"({"Status":3})");
  EXPECT_EQ(records_of(*nx, "a.test", "AAAA").error().text(), "DNS query failed with status: 3");
}

TEST(DnsJson, QueryUrlEncodesTheName) {
  struct Case {
    const char* endpoint;
    const char* host;
    const char* type;
    const char* url;
  };
  // The third endpoint already has a query, so the name joins with & instead of ?. In the second
  // row the host's & becomes %26 and cannot start a second type parameter. The last host begins
  // with a character of three UTF-8 bytes, each escaped by itself.
  const Case cases[] = {
      {"https://dns.test/dns-query", "node.example.com", "A",
       "https://dns.test/dns-query?name=node.example.com&type=A"},
      {"https://dns.test/resolve", "a b&type=MX#x/y?z", "AAAA",
       "https://dns.test/resolve?name=a%20b%26type%3DMX%23x%2Fy%3Fz&type=AAAA"},
      {"https://dns.test/q?ct=application/dns-json", "x-y_z~.test", "A",
       "https://dns.test/q?ct=application/dns-json&name=x-y_z~.test&type=A"},
      {"http://127.0.0.1:8053/dns-query", "\xe4\xb8\xad.test", "A",
       "http://127.0.0.1:8053/dns-query?name=%E4%B8%AD.test&type=A"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_url(c.endpoint, c.host, c.type), c.url);
  // The explicit length of 4 carries the NUL and what follows it; built from the pointer alone,
  // the view would end after the a.
  EXPECT_EQ(percent_encode(std::string_view("a\0\r\n", 4)), "a%00%0D%0A");
}

TEST(DnsJson, SortsIPv4First) {
  struct Case {
    Strings in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"not-an-ip"}, {"not-an-ip"}},  // fewer than two: unchanged
      {{"2001:db8::1", "192.0.2.1", "::ffff:192.0.2.3", "2001:db8::2", "192.0.2.2"},
       {"192.0.2.1", "::ffff:192.0.2.3", "192.0.2.2", "2001:db8::1", "2001:db8::2"}},
      {{"192.0.2.1", "junk", "fe80::1%eth0", "01.2.3.4", "::1"}, {"192.0.2.1", "::1"}},
      {{"junk", "more junk"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_ips(c.in), c.out);
}

TEST(DnsJson, ParseHostPort) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    bool ip;
  };
  // A bare IPv6 text has several colons, so its last group must not be taken for a port. Brackets
  // go even without a port, and [node]:1 loses them although node is no address.
  const Case cases[] = {
      {"192.0.2.1:443", "192.0.2.1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"2001:db8::1", "2001:db8::1", "", true},  // does not split: all host
      {"[2001:db8::1]", "2001:db8::1", "", true},
      {"192.0.2.1", "192.0.2.1", "", true},
      {"node.example.com:8443", "node.example.com", "8443", false},
      {"node.example.com", "node.example.com", "", false},
      {"[node]:1", "node", "1", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto hp = parse_host_port(c.address);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
    EXPECT_EQ(hp.is_ip, c.ip);
  }
}

}  // namespace
}  // namespace zarvex::doh
