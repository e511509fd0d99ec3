/*
 * Parses a DNS query, starts a reply from it and adds an address record for each A or AAAA
 * question the provider can serve. A question without an address adds no record and does not fail
 * the reply.
 */
#include "core/internal/client/socks5/local_dns.hpp"

#include "core/internal/dns/message.hpp"

namespace zarvex::socks5 {

Result<std::vector<std::uint8_t>> answer_with_fake_addresses(std::span<const std::uint8_t> query,
                                                             FakeDNSProvider& provider) {
  auto q = dns::parse_message(query);
  if (!q) return fail(q.error());
  dns::Message reply = dns::make_reply(*q);
  for (const auto& question : q->questions) {
    std::string_view name = question.name;
    // The provider sees "example.com" for "example.com.", while the record keeps the question's
    // own spelling.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (question.type == dns::type::A) {
      if (auto ip = provider.allocate(name))
        reply.answers.push_back(dns::a_record(question.name, kLocalAnswerTTL, ip->to_bytes()));
    } else if (question.type == dns::type::AAAA && provider.supports_ipv6()) {
      if (auto ip = provider.allocate_v6(name))
        reply.answers.push_back(dns::aaaa_record(question.name, kLocalAnswerTTL, ip->to_bytes()));
    }
  }
  return dns::encode_message(reply);
}

}  // namespace zarvex::socks5
