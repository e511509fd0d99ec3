/*
 * Builds DNS-over-HTTPS query URLs, reads the JSON replies and sorts out address text.
 * parse_dns_response turns a body into a DNSResponse, from which records_of picks the data of one
 * record type. is_ip, sort_ips and parse_host_port all rest on family_of, so they agree on what
 * counts as an IP address.
 */
#include "core/internal/doh/dns_json.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/pkg/json/json.hpp"
#include "core/pkg/net/address.hpp"

namespace zarvex::doh {

namespace {

// A null entry leaves out at its defaults and is no error. Otherwise the first field that fails to
// read ends the call.
Result<void> read_answer(const json::Value& v, Answer& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(json::type_error(v, "DNSResponse.Answer", "doh.Answer"));
  if (auto r = json::read_field(v, "name", "DNSResponse.Answer.name", out.name); !r) return r;
  if (auto r = json::read_field(v, "type", "DNSResponse.Answer.type", out.type); !r) return r;
  if (auto r = json::read_field(v, "TTL", "DNSResponse.Answer.TTL", out.ttl); !r) return r;
  return json::read_field(v, "data", "DNSResponse.Answer.data", out.data);
}

enum class Family { none, v4, v6 };

Family family_of(std::string_view s) {
  // INET6_ADDRSTRLEN counts the closing zero byte, so a text of that size or more would not fit
  // the buffer.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return Family::none;
  char text[INET6_ADDRSTRLEN];
  // inet_pton needs a zero-terminated string, which a string_view does not promise.
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) return Family::v4;
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) != 1) return Family::none;
  // An IPv4 address written in the mapped ::ffff: form counts as v4, so sort_ips puts it with the
  // plain ones.
  return IN6_IS_ADDR_V4MAPPED(&v6) ? Family::v4 : Family::v6;
}

}  // namespace

Result<DNSResponse> parse_dns_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(parsed.error());
  const json::Value& v = *parsed;
  DNSResponse r;
  if (v.is_null()) return r;
  if (!v.is_object()) return fail(json::type_error(v, "DNSResponse", "doh.DNSResponse"));
  struct Flag {
    const char* key;
    const char* path;
    // Refers straight into r, so reading through the table fills the response itself.
    bool& out;
  };
  if (auto e = json::read_field(v, "Status", "DNSResponse.Status", r.status); !e)
    return fail(e.error());
  const Flag flags[] = {{"TC", "DNSResponse.TC", r.tc}, {"RD", "DNSResponse.RD", r.rd},
                        {"RA", "DNSResponse.RA", r.ra}, {"AD", "DNSResponse.AD", r.ad},
                        {"CD", "DNSResponse.CD", r.cd}};
  for (const auto& f : flags) {
    if (auto e = json::read_field(v, f.key, f.path, f.out); !e) return fail(e.error());
  }
  const json::Value* answers = json::lookup(v, "Answer");
  // A reply without answers is valid here; records_of is what reports it, as not_found.
  if (!answers || answers->is_null()) return r;
  if (!answers->is_array())
    return fail(json::type_error(*answers, "DNSResponse.Answer", "[]doh.Answer"));
  r.answer.reserve(answers->size());
  for (const auto& a : *answers) {
    Answer out;
    if (auto e = read_answer(a, out); !e) return fail(e.error());
    r.answer.push_back(std::move(out));
  }
  return r;
}

Result<std::vector<std::string>> records_of(const DNSResponse& r, std::string_view host,
                                            std::string_view type) {
  if (r.status != 0) return fail(fmt::format("DNS query failed with status: {}", r.status));
  // Any type text other than "AAAA" selects A records.
  const std::int64_t want = type == "AAAA" ? kTypeAAAA : kTypeA;
  std::vector<std::string> out;
  for (const auto& a : r.answer) {
    // Answers of other types are passed over, such as a CNAME that comes ahead of the address it
    // leads to.
    if (a.type == want) out.push_back(a.data);
  }
  if (out.empty())
    return fail(fmt::format("no {} records found for {}", type, host), ErrorKind::not_found);
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char matters: a negative char would give a negative index into kHex. A slash (0x2F)
  // becomes %2F.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// A name from outside (a node address) must not add query keys or path bits of its own.
std::string query_url(std::string_view endpoint, std::string_view host, std::string_view type) {
  // An endpoint that already has a query part gets its next key after "&", not a second "?".
  const char* sep = endpoint.find('?') == std::string_view::npos ? "?" : "&";
  return fmt::format("{}{}name={}&type={}", endpoint, sep, percent_encode(host),
                     percent_encode(type));
}

bool is_ip(std::string_view s) { return family_of(s) != Family::none; }

std::vector<std::string> sort_ips(std::vector<std::string> ips) {
  // A list of one or none comes back as given, without a check that it holds addresses.
  if (ips.size() < 2) return ips;
  std::vector<std::string> v4, v6;
  for (auto& ip : ips) {
    switch (family_of(ip)) {
      case Family::v4: v4.push_back(std::move(ip)); break;
      case Family::v6: v6.push_back(std::move(ip)); break;
      // In longer lists, text that is not an address is dropped.
      case Family::none: break;
    }
  }
  // v6 goes after v4, and each family keeps its input order: v6-a, v4-a, v6-b becomes v4-a, v6-a,
  // v6-b.
  for (auto& ip : v6) v4.push_back(std::move(ip));
  return v4;
}

HostPortInfo parse_host_port(std::string_view address) {
  HostPortInfo out;
  if (auto hp = net::split_host_port(address)) {
    out.host = std::move(hp->host);
    out.port = std::move(hp->port);
  } else {
    // Text that does not split, such as a name without a port, is taken whole as the host.
    out.host = std::string(address);
  }
  if (is_ip(out.host)) {
    out.is_ip = true;
  } else if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']' &&
             is_ip(std::string_view(out.host).substr(1, out.host.size() - 2))) {
    // A bracketed IPv6 address without a port arrives here whole, so its brackets are removed to
    // leave the bare address.
    out.host = out.host.substr(1, out.host.size() - 2);
    out.is_ip = true;
  }
  return out;
}

}  // namespace zarvex::doh
