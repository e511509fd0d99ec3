/*
 * Tests the DNS codec mostly against wire bytes written out by hand, so that the reader and the
 * writer cannot hide a shared mistake from each other. Small helpers join a header, names and
 * fixed fields into messages, and table-driven tests run many inputs through one body with the
 * row's title in the trace. Limits are tested on both sides: the largest accepted value and the
 * first refused one. Further tests cover truncated input, reply headers, round trips and the reuse
 * of a Message.
 */
#include "core/internal/dns/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarvex::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Header: id 0x1234, RD, given counts.
Bytes header(std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0, std::uint16_t ar = 0,
             std::uint16_t bits = 0x0100) {
  // The high byte of each count is fixed at zero, so counts up to 255 can be given here.
  return {0x12,
          0x34,
          std::uint8_t(bits >> 8),
          std::uint8_t(bits),
          0,
          std::uint8_t(qd),
          0,
          std::uint8_t(an),
          0,
          std::uint8_t(ns),
          0,
          std::uint8_t(ar)};
}
const Bytes kExampleCom = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
// Type A, then class IN, two big-endian bytes each.
const Bytes kTypeAIn = {0, 1, 0, 1};

// dig's query for example.com A with an EDNS record.
Bytes dig_query() {
  // The last list is an OPT record: root name, type 41, class 0x04D0, four TTL bytes and a data
  // length of 0, which is the 11-byte minimum for a record.
  return cat({header(1, 0, 0, 1), kExampleCom, kTypeAIn, {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}});
}

TEST(DnsMessage, ReadsHeaderQuestionAndEdnsRecord) {
  auto m = parse_message(dig_query());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_TRUE(m->header.rd);
  EXPECT_FALSE(m->header.qr);
  EXPECT_EQ(m->header.arcount, 1);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"example.com.", type::A, kClassIN}));
  ASSERT_EQ(m->additionals.size(), 1u);
  EXPECT_EQ(m->additionals[0].name, ".");
  EXPECT_EQ(m->additionals[0].type, type::OPT);
  // OPT uses the class field for the sender's UDP payload size: 0x04D0 is 4 * 256 + 208 = 1232.
  EXPECT_EQ(m->additionals[0].klass, 1232);
}

TEST(DnsMessage, HeaderFlagsEachLandInTheirBit) {
  struct Row {
    const char* title;
    std::uint16_t bits;
    Header want;
  };
  const Row rows[] = {
      {"qr", 0x8000, {.qr = true}}, {"opcode 15", 0x7800, {.opcode = 15}},
      {"aa", 0x0400, {.aa = true}}, {"tc", 0x0200, {.tc = true}},
      {"rd", 0x0100, {.rd = true}}, {"ra", 0x0080, {.ra = true}},
      {"z", 0x0040, {.z = true}},   {"ad", 0x0020, {.ad = true}},
      {"cd", 0x0010, {.cd = true}}, {"rcode 15", 0x000F, {.rcode = 15}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    Bytes wire = header(0, 0, 0, 0, row.bits);
    auto h = parse_header(wire);
    ASSERT_TRUE(h);
    Header want = row.want;
    want.id = 0x1234;
    // Comparing whole headers also catches a bit that leaks into a second field.
    EXPECT_EQ(*h, want);
    Message m;
    m.header = want;
    // With all counts zero the header is a complete message, so encoding it must give the same 12
    // bytes back.
    auto back = encode_message(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, wire);
  }
}

TEST(DnsMessage, NamesInTheInput) {
  struct Row {
    const char* title;
    Bytes msg;
    bool ok;
    const char* want = nullptr;  // the second question's name, when checked
  };
  // A second question at offset 29 after example.com (which starts at offset 12).
  auto with_second = [](Bytes name) {
    return cat({header(2), kExampleCom, kTypeAIn, name, kTypeAIn});
  };
  // One length byte and 63 letters.
  Bytes label63(64, 'a');
  label63[0] = 63;
  Bytes label64(65, 'a');
  // 64 is 0x40, which sets one of the two kind bits, so the reader refuses it as a reserved label
  // type rather than as a long label.
  label64[0] = 64;
  // 127 one-byte labels and the root: 255 wire bytes, the most a name may have.
  Bytes longest;
  for (int i = 0; i < 127; ++i) longest.insert(longest.end(), {1, 'x'});
  longest.push_back(0);
  // Swaps the first two-byte label for a three-byte one: 255 - 2 + 3 = 256.
  Bytes one_more = cat({{2, 'x', 'x'}, Bytes(longest.begin() + 2, longest.end())});
  // Offset 20 is 12 plus the 8 bytes of the "example" label, where "com" starts. A pointer to 29
  // names its own position, which does not count as backwards.
  const Row rows[] = {
      {"pointer to an earlier name", with_second({0xC0, 12}), true, "example.com."},
      {"label then pointer", with_second({3, 'w', 'w', 'w', 0xC0, 12}), true, "www.example.com."},
      {"pointer into the middle of a name", with_second({0xC0, 20}), true, "com."},
      {"pointer to itself", with_second({0xC0, 29}), false},
      {"pointer forward", with_second({0xC0, 40}), false},
      {"pointer past the end", with_second({0xFF, 0xFF}), false},
      {"reserved label type 0x40", with_second({0x40}), false},
      {"reserved label type 0x80", with_second({0x80}), false},
      {"root name", with_second({0}), true, "."},
      {"label of 63", with_second(cat({label63, {0}})), true},
      {"label of 64", with_second(cat({label64, {0}})), false},
      {"name of 255 bytes", with_second(longest), true},
      {"name of 256 bytes", with_second(one_more), false},
      {"escapes", with_second({4, 'a', '.', '\\', 0x07, 1, ' ', 0}), true, "a\\.\\\\\\007.\\032."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto m = parse_message(row.msg);
    if (!row.ok) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), ErrorKind::invalid);
      continue;
    }
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->questions.size(), 2u);
    // Rows without a wanted name check just that the message is accepted.
    if (row.want) {
      EXPECT_EQ(m->questions[1].name, row.want);
    }
  }
}

// Question 0 is the root; question i is a pointer to question i-1, so reading question i
// follows i pointers. A reader must stop at its jump limit, not walk any chain it is fed.
TEST(DnsMessage, PointerChainsAreBounded) {
  auto chain = [](int n) {
    Bytes msg = header(0);
    // The count includes the root question, hence n + 1.
    msg[4] = std::uint8_t((n + 1) >> 8);
    msg[5] = std::uint8_t(n + 1);
    std::size_t prev = msg.size();
    msg.insert(msg.end(), {0, 0, 1, 0, 1});
    for (int i = 0; i < n; ++i) {
      std::size_t here = msg.size();
      // A pointer keeps the upper bits of the offset in its first byte: the question at 779
      // (0x030B) is reached by 0xC3 0x0B. The root question takes 5 bytes and each later one 6, so
      // question 1 sits at 17 and points to 12, and question 2 sits at 23 and points to 17.
      msg.insert(msg.end(), {std::uint8_t(0xC0 | (prev >> 8)), std::uint8_t(prev), 0, 1, 0, 1});
      prev = here;
    }
    return msg;
  };
  // The last question of this chain needs 128 jumps, exactly the limit; one more question goes
  // over it.
  auto ok = parse_message(chain(128));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->questions.back().name, ".");
  EXPECT_FALSE(parse_message(chain(129)));
}

TEST(DnsMessage, EveryTruncationIsRefused) {
  // The answer's name is a pointer to offset 12, so cuts inside a pointer are covered as well as
  // cuts in names, fixed fields and data.
  Bytes full = cat({header(1, 1, 0, 1),
                    kExampleCom,
                    kTypeAIn,
                    {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 198, 18, 0, 1},
                    {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(parse_message(full));
  // The header still promises every section, so each shorter prefix lacks something. The loop
  // begins with an empty message and stops short of the full one.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto m = parse_message(std::span(full).first(n));
    EXPECT_FALSE(m) << "prefix of " << n << " bytes";
    if (!m) {
      EXPECT_EQ(m.error().kind(), ErrorKind::invalid);
    }
  }
}

TEST(DnsMessage, ReplyEncodesWithoutCompressionAndReadsBack) {
  auto query = parse_message(dig_query());
  ASSERT_TRUE(query);
  Message reply = make_reply(*query);
  reply.answers.push_back(a_record("example.com.", 3600, {198, 18, 0, 1}));
  auto ptr = ptr_record("1.0.18.198.in-addr.arpa.", 3600, "example.com.");
  ASSERT_TRUE(ptr);
  reply.answers.push_back(*ptr);
  auto wire = encode_message(reply);
  ASSERT_TRUE(wire);
  // The flag bytes 0x85 0x80 are QR (0x8000), AA (0x0400), RD (0x0100) and RA (0x0080). The name
  // appears in full a second time in the answer because the writer does not compress.
  Bytes want = cat({{0x12, 0x34, 0x85, 0x80, 0, 1, 0, 2, 0, 0, 0, 0},
                    kExampleCom,
                    kTypeAIn,
                    kExampleCom,
                    {0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 198, 18, 0, 1}});
  // Without this the iterator range below could run past the end of a short result.
  ASSERT_GE(wire->size(), want.size());
  // Compares just the front part; the PTR record that follows is checked by reading it back.
  EXPECT_EQ(Bytes(wire->begin(), wire->begin() + want.size()), want);
  auto back = parse_message(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.qdcount, 1);
  EXPECT_EQ(back->header.ancount, 2);
  EXPECT_EQ(back->answers[0], reply.answers[0]);
  EXPECT_EQ(ptr_target(back->answers[1]), "example.com.");
}

TEST(DnsMessage, ReplyHeaderRules) {
  struct Row {
    const char* title;
    Header query;
    Header want;
  };
  const Row rows[] = {
      {"query copies rd and cd",
       {.id = 7, .opcode = 0, .rd = true, .cd = true},
       {.id = 7, .qr = true, .aa = true, .rd = true, .ra = true, .cd = true}},
      {"notify leaves rd and cd clear",
       {.id = 8, .opcode = 4, .rd = true, .cd = true},
       {.id = 8, .qr = true, .opcode = 4, .aa = true, .ra = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    Message q;
    q.header = row.query;
    EXPECT_EQ(make_reply(q).header, row.want);
    EXPECT_TRUE(make_reply(q).questions.empty());
  }
  Message q;
  q.header = {.id = 9, .rd = true};
  q.questions = {{"a.", type::A, kClassIN}, {"b.", type::A, kClassIN}};
  // The OPT record is there to show that a reply does not take over the query's additional
  // section.
  q.additionals.push_back(Record{".", type::OPT, 1232, 0, {}});
  Message r = make_reply(q);
  EXPECT_EQ(r.questions, std::vector<Question>{q.questions[0]});
  EXPECT_TRUE(r.additionals.empty());
  // Opcode 5 is not a query, so rd is set here and expected clear in the result.
  Message reject = make_reject(Header{.id = 3, .opcode = 5, .rd = true}, rcode::not_implemented);
  EXPECT_EQ(reject.header, (Header{.id = 3, .qr = true, .opcode = 5, .rcode = 4}));
}

TEST(DnsMessage, NameTextToWire) {
  struct Row {
    const char* text;
    Bytes want;  // empty: refused
  };
  // The first four rows show that the final dot is optional and that empty text means the root.
  const Row rows[] = {
      {"example.com.", kExampleCom},
      {"example.com", kExampleCom},
      {".", {0}},
      {"", {0}},
      {"a\\.b.", {3, 'a', '.', 'b', 0}},
      {"\\065\\\\.", {2, 'A', '\\', 0}},
      {"a..b", {}},
      {".a", {}},
      {"a\\", {}},
      {"\\25", {}},
      {"\\256", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Bytes out = {0xAA};  // appends after what is there, and leaves it alone on failure
    auto r = encode_name(row.text, out);
    // An empty list can mark refusal because even the root encodes to one byte.
    if (row.want.empty()) {
      EXPECT_FALSE(r);
      EXPECT_EQ(out, Bytes{0xAA});
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out, cat({{0xAA}, row.want}));
    }
  }
  // out keeps growing through these calls. The length limit is measured from where each name
  // starts, so earlier names do not count against it.
  std::string label63(63, 'a'), label64(64, 'a');
  Bytes out;
  EXPECT_TRUE(encode_name(label63 + ".com.", out));
  EXPECT_FALSE(encode_name(label64 + ".com.", out));
  std::string longest;  // 127 one-byte labels: 255 wire bytes
  for (int i = 0; i < 127; ++i) longest += "x.";
  EXPECT_TRUE(encode_name(longest, out));
  // The extra letter turns the first label into "xx" and the name into 256 bytes.
  EXPECT_FALSE(encode_name("x" + longest, out));
}

TEST(DnsMessage, TextRoundTripKeepsEveryByte) {
  // The label holds a dot, a zero byte, 0xFF and a backslash, which would be lost or misread
  // without escapes.
  Bytes name = {5, 'A', '.', 0, 0xFF, '\\', 0};
  Bytes msg = cat({header(1), name, kTypeAIn});
  auto m = parse_message(msg);
  ASSERT_TRUE(m);
  auto back = encode_message(*m);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msg);
}

TEST(DnsMessage, ReusedMessageDropsOldSections) {
  Message m;
  ASSERT_TRUE(parse_message(dig_query(), m));
  // The second message has no additional records, so the OPT record from the first must go. Its
  // name must replace "example.com.", not be added to it.
  Bytes small = cat({header(1), {1, 'a', 0}, kTypeAIn});
  ASSERT_TRUE(parse_message(small, m));
  EXPECT_EQ(m.questions, (std::vector<Question>{{"a.", type::A, kClassIN}}));
  EXPECT_TRUE(m.additionals.empty());
}

}  // namespace
}  // namespace zarvex::dns
