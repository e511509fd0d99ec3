// A FakeDNSProvider for tests: fixed names and addresses, IPv6 on request.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/internal/client/socks5/fakedns_provider.hpp"

namespace zarvex::socks5::testing {

// Hands out only what map() has stored and never invents an address. Both lookup directions share
// one mutex, so a test may add names while another thread resolves them.
class TestProvider : public FakeDNSProvider {
 public:
  explicit TestProvider(bool ipv6 = false) : ipv6_(ipv6) {}

  // name -> fake address; addresses in 198.18.0.0/15 (and fc00::/7) count as fake.
  void map(std::string name, boost::asio::ip::address addr) {
    std::lock_guard lock(mu_);
    // Copies the name, as the next line moves it away; the two lines can't be swapped.
    by_name_.insert_or_assign(name, addr);
    by_addr_.insert_or_assign(addr.to_string(), std::move(name));
  }

  std::optional<boost::asio::ip::address_v4> allocate(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = by_name_.find(std::string(name));
    if (it == by_name_.end() || !it->second.is_v4()) return std::nullopt;
    return it->second.to_v4();
  }
  std::optional<boost::asio::ip::address_v6> allocate_v6(std::string_view name) override {
    std::lock_guard lock(mu_);
    // A name maps to one address, so the IPv6 one is stored apart: map("a.test/v6", addr) serves
    // allocate_v6("a.test"). The ipv6_ flag is not consulted here.
    auto it = by_name_.find(std::string(name) + "/v6");
    if (it == by_name_.end() || !it->second.is_v6()) return std::nullopt;
    return it->second.to_v6();
  }
  std::optional<std::string> get_domain(const boost::asio::ip::address& addr) override {
    std::lock_guard lock(mu_);
    auto it = by_addr_.find(addr.to_string());
    if (it == by_addr_.end()) return std::nullopt;
    return it->second;
  }
  bool is_fake_ip(const boost::asio::ip::address& addr) override {
    if (addr.is_v4()) return (addr.to_v4().to_uint() >> 17) == (0xC6120000u >> 17);
    // The mask ignores the lowest bit of the first byte, so both fc and fd match.
    return (addr.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
  }
  bool supports_ipv6() override { return ipv6_; }

 private:
  bool ipv6_;
  std::mutex mu_;
  std::map<std::string, boost::asio::ip::address> by_name_;
  std::map<std::string, std::string> by_addr_;
};

}  // namespace zarvex::socks5::testing
