// Address pools of fake DNS: the reserved blocks fake addresses are drawn from.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/pkg/result/result.hpp"

namespace zarvex::fakedns {

namespace ip = boost::asio::ip;

// The IPv4 form of an address given as 4 bytes or IPv4-mapped 16 bytes, else none.
std::optional<ip::address_v4> as_v4(const ip::address& a);

// An IPv4 block. Draws walk a cursor from the first host address to the last and wrap; the
// draw itself is lock-free and does not know which addresses are still mapped (the mapper
// skips those).
class Pool {
 public:
  // Blocks longer than /30 hold no two host addresses and are refused.
  static Result<std::shared_ptr<Pool>> create(std::string_view cidr);

  // Inside the block, network and broadcast addresses included; 4-byte or IPv4-mapped.
  bool contains(const ip::address& a) const;
  bool contains(ip::address_v4 a) const;
  // Number of host addresses the draw walks over.
  std::uint32_t size() const { return end_ - start_ + 1; }
  // The next address of the cursor.
  ip::address_v4 next();
  // An address drawn but not handed out, or one whose mapping was evicted.
  void release() { allocated_.fetch_sub(1, std::memory_order_relaxed); }
  // An address handed out again without a draw.
  void reissue() { allocated_.fetch_add(1, std::memory_order_relaxed); }
  std::int32_t allocated() const { return allocated_.load(std::memory_order_relaxed); }

  Pool(std::uint32_t network, std::uint32_t mask);

 private:
  std::uint32_t network_;
  std::uint32_t mask_;
  std::uint32_t start_;
  std::uint32_t end_;
  std::atomic<std::uint32_t> current_;
  std::atomic<std::int32_t> allocated_{0};
};

// An IPv6 block; addresses are random under its prefix.
class PoolV6 {
 public:
  // Blocks longer than /126 have fewer than two values in the random range and are refused.
  static Result<std::shared_ptr<PoolV6>> create(std::string_view cidr);

  // A 4-byte address is widened to its IPv4-mapped form first, so it never lies in an IPv6
  // block.
  bool contains(const ip::address& a) const;
  // A new random address under the prefix, or none when the random source fails.
  std::optional<ip::address_v6> next();
  void release() { allocated_.fetch_sub(1, std::memory_order_relaxed); }
  void reissue() { allocated_.fetch_add(1, std::memory_order_relaxed); }

  PoolV6(ip::address_v6::bytes_type prefix, unsigned prefix_len);

 private:
  ip::address_v6::bytes_type prefix_;
  unsigned prefix_len_;
  unsigned suffix_len_;     // min(128 - prefix length, 64)
  std::uint64_t max_draw_;  // 2^suffix_len - 2, the largest random value
  std::atomic<std::int64_t> allocated_{0};
};

// One pool per family, at least one present.
class UnifiedPool {
 public:
  static Result<std::shared_ptr<UnifiedPool>> create(std::string_view v4_cidr,
                                                     std::string_view v6_cidr, bool prefer_v6);

  std::optional<ip::address_v4> next_v4();
  // An IPv4 address (4-byte or mapped) is asked of the IPv4 pool, any other of the IPv6 pool.
  bool contains(const ip::address& a) const;
  void release(const ip::address& a);

  const std::shared_ptr<Pool>& v4() const { return v4_; }
  const std::shared_ptr<PoolV6>& v6() const { return v6_; }
  bool prefer_v6() const { return prefer_v6_; }

 private:
  std::shared_ptr<Pool> v4_;
  std::shared_ptr<PoolV6> v6_;
  bool prefer_v6_ = false;
};

}  // namespace zarvex::fakedns
