// Where a system proxy setting points: a host and a port.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::system_proxy {

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
  bool operator==(const ProxyAddress&) const = default;
};

}  // namespace quorvane::system_proxy
