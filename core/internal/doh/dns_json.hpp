// The JSON form of DNS answers ("application/dns-json") that public DNS-over-HTTPS resolvers
// serve, the query URL, and the address texts the resolver hands back. Pure functions: the
// resolver, its tests and the fuzz target share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/result/result.hpp"

namespace zarvex::doh {

inline constexpr int kTypeA = 1;
inline constexpr int kTypeAAAA = 28;
// A resolver's answer for one name is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxAnswerBody = 1 << 20;

struct Answer {
  std::string name;
  std::int64_t type = 0;  // 1 A, 28 AAAA, 5 CNAME ...
  std::int64_t ttl = 0;   // read, not used
  std::string data;
};

struct DNSResponse {
  std::int64_t status = 0;  // the DNS response code, 0 for success
  bool tc = false, rd = false, ra = false, ad = false, cd = false;  // read, not used
  std::vector<Answer> answer;
};

// Reads a resolver's JSON answer. Keys match as written or without regard to letter case;
// missing keys and nulls leave zero values; a value of the wrong kind fails.
Result<DNSResponse> parse_dns_response(std::string_view body);

// The data of every answer of the asked type ("A" or "AAAA"), in answer order, or the
// failure for a DNS error status or an answer without such records.
Result<std::vector<std::string>> records_of(const DNSResponse& r, std::string_view host,
                                            std::string_view type);

// endpoint?name=<host>&type=<type>, both percent-encoded.
std::string query_url(std::string_view endpoint, std::string_view host, std::string_view type);
// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view s);

// True for an IPv4 or IPv6 address text (no zone, no brackets).
bool is_ip(std::string_view s);
// IPv4 texts (IPv4-mapped IPv6 counts as IPv4) first, then IPv6, each in its order; texts
// that are no address are dropped. Fewer than two entries come back unchanged.
std::vector<std::string> sort_ips(std::vector<std::string> ips);

struct HostPortInfo {
  std::string host;  // without brackets when it is an IP address
  std::string port;  // empty when the address has none
  bool is_ip = false;
};
// Splits "host:port" or "[v6]:port"; an address that does not split is all host.
HostPortInfo parse_host_port(std::string_view address);

}  // namespace zarvex::doh
