// Arbitrary bytes as a DNS-over-HTTPS resolver's JSON answer, and as a node address. What
// parses must yield records only of the asked type; sorting keeps only address texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/internal/doh/dns_json.hpp"

namespace doh = zarvex::doh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = doh::parse_dns_response(text)) {
    for (const char* type : {"A", "AAAA"}) {
      auto records = doh::records_of(*r, "fuzz.test", type);
      if (!records) continue;
      std::size_t want = 0;
      const std::int64_t code = std::string_view(type) == "A" ? doh::kTypeA : doh::kTypeAAAA;
      for (const auto& a : r->answer) want += a.type == code;
      if (records->size() != want || r->status != 0) __builtin_trap();
      auto sorted = doh::sort_ips(*records);
      if (records->size() >= 2) {
        for (const auto& ip : sorted) {
          if (!doh::is_ip(ip)) __builtin_trap();
        }
      }
    }
  }

  auto hp = doh::parse_host_port(text);
  if (hp.is_ip && !doh::is_ip(hp.host)) __builtin_trap();
  // The name may add no query key or fragment of its own: only unreserved bytes and %XX.
  constexpr std::string_view head = "https://dns.test/q?name=", tail = "&type=A";
  const std::string url = doh::query_url("https://dns.test/q", text, "A");
  if (!url.starts_with(head) || !url.ends_with(tail)) __builtin_trap();
  const std::string_view name =
      std::string_view(url).substr(head.size(), url.size() - head.size() - tail.size());
  if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") !=
      std::string_view::npos)
    __builtin_trap();
  return 0;
}
