// The UDP relay's answer to a DNS query sent to port 53 through the association: fake
// addresses from the provider, so the name reaches the node later by fake-address reversal.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/internal/client/socks5/fakedns_provider.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::socks5 {

// Always this TTL, whatever the fake DNS server itself is configured with.
inline constexpr std::uint32_t kLocalAnswerTTL = 3600;

// The encoded reply: A records from allocate, AAAA records from allocate_v6 when the
// provider supports IPv6, no record for other types. Fails when the query does not parse.
Result<std::vector<std::uint8_t>> answer_with_fake_addresses(std::span<const std::uint8_t> query,
                                                             FakeDNSProvider& provider);

}  // namespace zarvex::socks5
