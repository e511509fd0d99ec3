// Host and port texts as the node addresses and SOCKS targets use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvex::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port"; fails (nullopt) like Go's net.SplitHostPort: a missing
// port, too many colons without brackets, stray brackets.
std::optional<HostPort> split_host_port(std::string_view address);

// "host:port", with brackets when the host contains a colon.
std::string join_host_port(std::string_view host, std::string_view port);
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace zarvex::net
