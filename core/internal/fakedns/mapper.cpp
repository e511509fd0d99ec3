/*
 * Keeps the two-way table between domains and fake addresses. Each mapping is one node in a
 * recency list, and hash maps by domain and by address hold iterators to it. A store looks the
 * domain up, makes room if the list is full, draws an address from the pool and links the new node
 * into the list and both maps. Lookups in either direction move the node to the front. The public
 * calls take the mutex; the private helpers expect it to be held already.
 */
#include "core/internal/fakedns/mapper.hpp"

#include <cstring>

namespace zarvex::fakedns {
namespace {

// Random IPv6 draws that land on a live address are retried this often before the oldest
// IPv6 mapping gives up its address; with a /64 block a single retry is already unheard of.
constexpr int kV6Draws = 8;

}  // namespace

// Multiplying one half before the XOR keeps addresses with equal halves from all hashing alike.
// Byte order does not matter, since the hash stays in this process.
std::size_t DomainMapper::V6Hash::operator()(const ip::address_v6::bytes_type& b) const {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  return std::hash<std::uint64_t>{}(hi ^ (lo * 0x9E3779B97F4A7C15ull));
}

DomainMapper::DomainMapper(std::shared_ptr<Pool> v4, std::shared_ptr<PoolV6> v6,
                           std::size_t max_size, std::shared_ptr<Statistics> stats)
    : v4_pool_(std::move(v4)),
      v6_pool_(std::move(v6)),
      max_size_(max_size),
      stats_(std::move(stats)) {}

// splice relinks the node without copying it, so the iterators held by the maps stay valid.
void DomainMapper::touch(Iter it) {
  if (it != lru_.begin()) lru_.splice(lru_.begin(), lru_, it);
}

// Unlinks the node from both maps before erasing it, because the map keys are read from the node
// itself.
void DomainMapper::evict(Iter it) {
  if (it->is_v6) {
    v6_by_domain_.erase(it->domain);
    // Only while the reverse entry still names this mapping.
    if (auto r = v6_by_ip_.find(it->v6.to_bytes()); r != v6_by_ip_.end() && r->second == it) {
      v6_by_ip_.erase(r);
    }
    if (v6_pool_ && v6_pool_->contains(ip::address(it->v6))) v6_pool_->release();
  } else {
    v4_by_domain_.erase(it->domain);
    if (auto r = v4_by_ip_.find(it->v4.to_uint()); r != v4_by_ip_.end() && r->second == it) {
      v4_by_ip_.erase(r);
    }
    if (v4_pool_ && v4_pool_->contains(it->v4)) v4_pool_->release();
  }
  lru_.erase(it);
  if (stats_) {
    stats_->mapping_evicted.fetch_add(1, std::memory_order_relaxed);
    stats_->ip_recycled.fetch_add(1, std::memory_order_relaxed);
  }
}

void DomainMapper::evict_oldest() {
  // The oldest entry may belong to either family. The empty check is needed because std::prev on
  // an empty list's end is undefined.
  if (!lru_.empty()) evict(std::prev(lru_.end()));
}

DomainMapper::Iter DomainMapper::oldest_of(bool v6) {
  for (auto it = lru_.end(); it != lru_.begin();) {
    --it;
    if (it->is_v6 == v6) return it;
  }
  return lru_.end();
}

std::optional<ip::address_v4> DomainMapper::draw_v4() {
  if (!v4_pool_) return std::nullopt;
  // Mapped addresses are skipped: one cycle of the cursor finds a free one when there is one.
  if (v4_by_ip_.size() < v4_pool_->size()) {
    for (std::uint32_t i = 0; i < v4_pool_->size(); ++i) {
      auto a = v4_pool_->next();
      if (!v4_by_ip_.contains(a.to_uint())) return a;
      v4_pool_->release();  // drawn, not handed out
    }
  }
  // Every address is mapped: the oldest IPv4 mapping gives its address up.
  auto victim = oldest_of(false);
  if (victim == lru_.end()) return std::nullopt;  // cannot happen: the block is all mapped
  // Copied before evict() destroys the node.
  auto a = victim->v4;
  evict(victim);
  v4_pool_->reissue();
  return a;
}

std::optional<ip::address_v6> DomainMapper::draw_v6() {
  if (!v6_pool_) return std::nullopt;
  // A full block is not counted but inferred: after kV6Draws live hits in a row, the oldest IPv6
  // mapping gives way.
  for (int i = 0; i < kV6Draws; ++i) {
    auto a = v6_pool_->next();
    if (!a) return std::nullopt;
    if (!v6_by_ip_.contains(a->to_bytes())) return a;
    v6_pool_->release();
  }
  auto victim = oldest_of(true);
  if (victim == lru_.end()) return std::nullopt;
  auto a = victim->v6;
  evict(victim);
  v6_pool_->reissue();
  return a;
}

std::optional<ip::address_v4> DomainMapper::store(std::string_view domain) {
  std::lock_guard lock(mu_);
  if (auto it = v4_by_domain_.find(domain); it != v4_by_domain_.end()) {
    touch(it->second);
    return it->second->v4;
  }
  // Eviction comes before the draw, also when the draw then yields nothing.
  if (lru_.size() >= max_size_) evict_oldest();
  auto a = draw_v4();
  if (!a) return std::nullopt;
  lru_.push_front(Entry{std::string(domain), *a, {}, false});
  // List iterators survive later insertions and moves, so the maps can hold them until the entry
  // is evicted.
  v4_by_domain_.emplace(lru_.front().domain, lru_.begin());
  v4_by_ip_[a->to_uint()] = lru_.begin();
  return a;
}

// A domain with both address kinds takes two places towards max_size_, and each ages and is
// evicted on its own.
std::optional<ip::address_v6> DomainMapper::store_v6(std::string_view domain) {
  if (!v6_pool_) return std::nullopt;
  std::lock_guard lock(mu_);
  if (auto it = v6_by_domain_.find(domain); it != v6_by_domain_.end()) {
    touch(it->second);
    return it->second->v6;
  }
  if (lru_.size() >= max_size_) evict_oldest();
  auto a = draw_v6();
  if (!a) return std::nullopt;
  lru_.push_front(Entry{std::string(domain), {}, *a, true});
  v6_by_domain_.emplace(lru_.front().domain, lru_.begin());
  v6_by_ip_[a->to_bytes()] = lru_.begin();
  return a;
}

// A lookup counts as use and reorders the list, so even reads need the exclusive lock.
std::optional<ip::address_v4> DomainMapper::get_ip(std::string_view domain) {
  std::lock_guard lock(mu_);
  auto it = v4_by_domain_.find(domain);
  if (it == v4_by_domain_.end()) return std::nullopt;
  touch(it->second);
  return it->second->v4;
}

std::optional<ip::address_v6> DomainMapper::get_ipv6(std::string_view domain) {
  if (!v6_pool_) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = v6_by_domain_.find(domain);
  if (it == v6_by_domain_.end()) return std::nullopt;
  touch(it->second);
  return it->second->v6;
}

std::optional<std::string> DomainMapper::get_domain(const ip::address& a) {
  std::lock_guard lock(mu_);
  // An IPv4-mapped address is unwrapped here and searched among the IPv4 mappings; the rest go on
  // to the IPv6 map.
  if (auto v4 = as_v4(a)) {
    auto it = v4_by_ip_.find(v4->to_uint());
    if (it == v4_by_ip_.end()) return std::nullopt;
    touch(it->second);
    // Returned as a copy, since the entry may be evicted as soon as the lock is released.
    return it->second->domain;
  }
  auto it = v6_by_ip_.find(a.to_v6().to_bytes());
  if (it == v6_by_ip_.end()) return std::nullopt;
  touch(it->second);
  return it->second->domain;
}

std::size_t DomainMapper::size() const {
  std::lock_guard lock(mu_);
  // Adds the map sizes directly: calling size_v4() here would lock the non-recursive mutex twice.
  return v4_by_domain_.size() + v6_by_domain_.size();
}

std::size_t DomainMapper::size_v4() const {
  std::lock_guard lock(mu_);
  return v4_by_domain_.size();
}

std::size_t DomainMapper::size_v6() const {
  std::lock_guard lock(mu_);
  return v6_by_domain_.size();
}

}  // namespace zarvex::fakedns
