// Domain mappers: which fake address stands for which domain, with least-recently-used
// eviction. Every operation is constant time except the rare full-pool case below.
//
// Each fake address stands for one live domain at a time: a draw that lands on an address
// still mapped (the IPv4 cursor came round, or a random IPv6 repeat) is skipped, and when
// every address of the block is mapped the least recently used mapping of that family gives
// up its address.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/internal/fakedns/pool.hpp"

namespace zarvex::fakedns {

// The fake DNS counters; atomic additions, read in any interleaving.
struct Statistics {
  std::atomic<std::uint64_t> dns_queries{0};
  std::atomic<std::uint64_t> dns_responses{0};
  std::atomic<std::uint64_t> dns_errors{0};
  std::atomic<std::uint64_t> mapping_hits{0};
  std::atomic<std::uint64_t> mapping_misses{0};
  std::atomic<std::uint64_t> mapping_evicted{0};
  std::atomic<std::uint64_t> ip_recycled{0};
};

// Both families in one recency list; maxSize counts the two together. Mapper and MapperV6
// below fix which pools it draws from.
class DomainMapper {
 public:
  // The domain's IPv4 address, existing or newly drawn; none without an IPv4 pool.
  std::optional<ip::address_v4> store(std::string_view domain);
  // The domain's IPv6 address, existing or newly drawn; none without an IPv6 pool or when
  // the random source fails.
  std::optional<ip::address_v6> store_v6(std::string_view domain);
  std::optional<ip::address_v4> get_ip(std::string_view domain);
  std::optional<ip::address_v6> get_ipv6(std::string_view domain);
  // The domain behind an address in 4-byte, IPv4-mapped or IPv6 form.
  std::optional<std::string> get_domain(const ip::address& a);
  std::size_t size() const;
  std::size_t size_v4() const;
  std::size_t size_v6() const;

 protected:
  DomainMapper(std::shared_ptr<Pool> v4, std::shared_ptr<PoolV6> v6, std::size_t max_size,
               std::shared_ptr<Statistics> stats);

 private:
  struct Entry {
    std::string domain;
    ip::address_v4 v4;  // when !is_v6
    ip::address_v6 v6;  // when is_v6
    bool is_v6 = false;
  };
  using List = std::list<Entry>;
  using Iter = List::iterator;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct V6Hash {
    std::size_t operator()(const ip::address_v6::bytes_type& b) const;
  };
  using ByDomain = std::unordered_map<std::string, Iter, StringHash, std::equal_to<>>;

  void touch(Iter it);
  void evict(Iter it);
  void evict_oldest();
  // The back-most entry of one family, or end(); walks the list, used only when the
  // family's whole block is mapped.
  Iter oldest_of(bool v6);
  std::optional<ip::address_v4> draw_v4();
  std::optional<ip::address_v6> draw_v6();

  std::shared_ptr<Pool> v4_pool_;
  std::shared_ptr<PoolV6> v6_pool_;
  std::size_t max_size_;
  std::shared_ptr<Statistics> stats_;

  mutable std::mutex mu_;
  List lru_;  // most recently used at the front
  ByDomain v4_by_domain_;
  ByDomain v6_by_domain_;
  std::unordered_map<std::uint32_t, Iter> v4_by_ip_;
  std::unordered_map<ip::address_v6::bytes_type, Iter, V6Hash> v6_by_ip_;
};

// IPv4 only, over one pool.
class Mapper : public DomainMapper {
 public:
  Mapper(std::shared_ptr<Pool> pool, std::size_t max_size, std::shared_ptr<Statistics> stats)
      : DomainMapper(std::move(pool), nullptr, max_size, std::move(stats)) {}
};

// Both families, over a unified pool.
class MapperV6 : public DomainMapper {
 public:
  MapperV6(const std::shared_ptr<UnifiedPool>& pool, std::size_t max_size,
           std::shared_ptr<Statistics> stats)
      : DomainMapper(pool->v4(), pool->v6(), max_size, std::move(stats)) {}
};

}  // namespace zarvex::fakedns
