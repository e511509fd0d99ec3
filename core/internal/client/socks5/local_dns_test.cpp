/*
 * Checks the fake-address DNS answers by encoding a query, passing it through the function and
 * parsing the bytes that come back. The fixture's two providers differ only in their constructor
 * flag, and the cases cover the supported and unsupported record types, name spelling, unknown
 * names and malformed input.
 */
#include "core/internal/client/socks5/local_dns.hpp"

#include <gtest/gtest.h>

#include "core/internal/client/socks5/testing/fake_dns_provider.hpp"
#include "core/internal/dns/message.hpp"

namespace zarvex::socks5 {
namespace {

namespace ip = boost::asio::ip;

std::vector<std::uint8_t> query(std::uint16_t id, std::vector<dns::Question> questions,
                                bool rd = true) {
  // Building the query with the real encoder means the tests see names as they look after a trip
  // through the wire format.
  dns::Message m;
  m.header.id = id;
  m.header.rd = rd;
  m.questions = std::move(questions);
  return *dns::encode_message(m);
}

class LocalDNS : public ::testing::Test {
 protected:
  // Both providers get the same mappings, so an empty AAAA answer from v4_only comes from its flag
  // and not from a missing address.
  void SetUp() override {
    v4_only.map("example.com", ip::make_address("198.18.0.9"));
    v4_only.map("example.com/v6", ip::make_address("fc00::9"));
    with_v6.map("example.com", ip::make_address("198.18.0.9"));
    with_v6.map("example.com/v6", ip::make_address("fc00::9"));
  }
  testing::TestProvider v4_only{false};
  testing::TestProvider with_v6{true};
};

TEST_F(LocalDNS, AnswersEachQuestionFromTheProvider) {
  struct Row {
    const char* title;
    testing::TestProvider* provider;
    std::uint16_t qtype;
    std::vector<dns::Record> want;
  };
  const std::array<std::uint8_t, 4> v4{198, 18, 0, 9};
  // The first byte is 0xfc and the others are zero; setting the last to 9 gives fc00::9, the
  // address mapped in SetUp.
  std::array<std::uint8_t, 16> v6{0xfc};
  v6[15] = 9;
  const Row rows[] = {
      {"A", &v4_only, dns::type::A, {dns::a_record("example.com.", 3600, v4)}},
      {"AAAA without IPv6 pool", &v4_only, dns::type::AAAA, {}},
      {"AAAA with IPv6 pool",
       &with_v6,
       dns::type::AAAA,
       {dns::aaaa_record("example.com.", 3600, v6)}},
      {"TXT", &with_v6, dns::type::TXT, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto out = answer_with_fake_addresses(
        query(0xBEEF, {{"example.com.", row.qtype, dns::kClassIN}}), *row.provider);
    ASSERT_TRUE(out) << out.error().text();
    auto reply = dns::parse_message(*out);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.id, 0xBEEF);
    EXPECT_TRUE(reply->header.qr);
    EXPECT_TRUE(reply->header.aa);
    EXPECT_TRUE(reply->header.ra);
    EXPECT_TRUE(reply->header.rd);
    EXPECT_EQ(reply->header.rcode, dns::rcode::no_error);
    // The question must come back even in the rows that expect no answer records.
    ASSERT_EQ(reply->questions.size(), 1u);
    EXPECT_EQ(reply->answers, row.want);
  }
}

TEST_F(LocalDNS, NameWithoutTrailingDotAndUnknownNames) {
  auto out = answer_with_fake_addresses(query(1, {{"example.com", dns::type::A, dns::kClassIN},
                                                  {"unknown.test.", dns::type::A, dns::kClassIN}}),
                                        v4_only);
  ASSERT_TRUE(out);
  auto reply = dns::parse_message(*out);
  ASSERT_TRUE(reply);
  // Two questions give one answer: the unmapped name is left out without failing the whole reply.
  ASSERT_EQ(reply->answers.size(), 1u);
  // The query was built without the final dot; parsing the encoded form puts it back.
  EXPECT_EQ(reply->answers[0].name, "example.com.");
  EXPECT_EQ(reply->answers[0].ttl, kLocalAnswerTTL);
}

TEST_F(LocalDNS, MalformedQueryIsDropped) {
  // Three bytes are shorter than the 12-byte DNS header, so parsing fails before a question is
  // read.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(answer_with_fake_addresses(junk, v4_only));
}

}  // namespace
}  // namespace zarvex::socks5
