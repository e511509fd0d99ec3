// The local HTTP proxy's request reader: decides from a client's first bytes whether it asks for
// a CONNECT tunnel or a plain HTTP request, and where to. Pure; the proxy, its fuzz target and
// its tests share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::local_proxy {

// The most a request's head may take (a response's too). Browsers send large cookies, so this
// is well above one read's worth.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

inline constexpr std::uint16_t kConnectDefaultPort = 443;
inline constexpr std::uint16_t kPlainDefaultPort = 80;

enum class ProxyRequestStatus {
  need_more,    // the header block has not ended yet
  ignore,       // no request line of three words: close without a reply
  bad_request,  // answer 400: folded header lines; a plain request without a usable Host
                // line or whose absolute-form target has a scheme other than http
  connect,      // CONNECT host:port
  plain,        // any other method; the upstream comes from the Host line
};

struct ProxyRequest {
  ProxyRequestStatus status = ProxyRequestStatus::need_more;
  std::string method;  // the request line's first word, once decided
  std::string host;  // an IPv6 address comes without its brackets
  std::uint16_t port = 0;
  // Bytes up to and including the empty line that ends the header block (all of them when the
  // block did not end); what follows belongs to the upstream.
  std::size_t head_size = 0;
};

// `complete`: no more bytes will come (the client ended its sending or the head limit is full),
// so an unfinished header block is decided as it stands.
ProxyRequest parse_proxy_request(std::span<const std::uint8_t> bytes, bool complete);

// A port text: decimal digits with at most one leading '+', at most 65535; else `fallback`.
std::uint16_t parse_port(std::string_view text, std::uint16_t fallback);

}  // namespace quorvane::local_proxy
