// What the SOCKS5 handler and the UDP relay need of fake DNS. Implemented by the fake DNS
// service; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace zarvex::socks5 {

class FakeDNSProvider {
 public:
  virtual ~FakeDNSProvider() = default;
  // The fake IPv4 address for the name (existing mapping or a new one), or none.
  virtual std::optional<boost::asio::ip::address_v4> allocate(std::string_view name) = 0;
  // The fake IPv6 address for the name, or none.
  virtual std::optional<boost::asio::ip::address_v6> allocate_v6(std::string_view name) = 0;
  // The name an address was handed out for.
  virtual std::optional<std::string> get_domain(const boost::asio::ip::address& addr) = 0;
  // Whether the address lies in a fake pool.
  virtual bool is_fake_ip(const boost::asio::ip::address& addr) = 0;
  virtual bool supports_ipv6() = 0;
};

using FakeDNSProviderPtr = std::shared_ptr<FakeDNSProvider>;

}  // namespace zarvex::socks5
