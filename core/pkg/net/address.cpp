/*
 * Splits an address text at its last colon and joins the parts again, adding or dropping the
 * brackets of an IPv6 host. Only the punctuation is checked: neither part has to be a real host or
 * number.
 */
#include "core/pkg/net/address.hpp"

#include <string>

namespace zarvex::net {

std::optional<HostPort> split_host_port(std::string_view a) {
  auto last = a.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == a.size()) return std::nullopt;  // "[::1]" without port
    if (end + 1 != last) return std::nullopt;       // "[::1]x:80" or "[::1]:80:1"
    // For "[::1]:80", end is 4 and last is 5, so the host is the three characters "::1".
    host = a.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return std::nullopt;
  } else {
    host = a.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return std::nullopt;
  }
  // The port may be empty: "host:" splits into "host" and "".
  auto port = a.substr(last + 1);
  if (port.find('[') != std::string_view::npos || port.find(']') != std::string_view::npos)
    return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  // Expects a bare host, as one already in brackets would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  return join_host_port(host, std::to_string(port));
}

}  // namespace zarvex::net
