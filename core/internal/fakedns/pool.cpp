/*
 * Parses CIDR text into address blocks and draws fake addresses from them, IPv4 by stepping an
 * atomic cursor and IPv6 by filling in a random suffix. Both pool factories go through parse_cidr,
 * which clears the host bits, then apply their own family and size limits; the constructors check
 * nothing and rely on that. allocated_ is a bare count that next() raises and release() lowers,
 * with no record of which addresses are out. UnifiedPool picks a pool by as_v4, so an IPv4-mapped
 * address goes the IPv4 way.
 */
#include "core/internal/fakedns/pool.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <string>

namespace zarvex::fakedns {
namespace {

// At /31 the inverted mask is 1, so end_ would equal the network address, one below start_, and
// size() would come to 0.
constexpr unsigned kMaxV4Prefix = 30;
constexpr unsigned kMaxV6Prefix = 126;
// Keeps a draw within one 64-bit integer. Under a /40 the bits between the prefix and the low 64
// therefore stay zero in drawn addresses.
constexpr unsigned kMaxV6Suffix = 64;

struct Cidr {
  ip::address addr;  // the network address: host bits cleared
  unsigned prefix_len = 0;
};

// Reads "address/length" like Go's net.ParseCIDR, whose error text it keeps.
Result<Cidr> parse_cidr(std::string_view text) {
  auto bad = [&] {
    return fail(Error("invalid CIDR address: " + std::string(text), ErrorKind::invalid));
  };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view len_text = text.substr(slash + 1);
  unsigned len = 0;
  auto [p, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  // Go takes decimal digits only: no sign, no leading zero beyond "0".
  if (ec != std::errc() || p != len_text.data() + len_text.size() || len_text.empty() ||
      (len_text.size() > 1 && len_text[0] == '0')) {
    return bad();
  }
  boost::system::error_code aec;
  auto addr = ip::make_address(std::string(text.substr(0, slash)), aec);
  if (aec) return bad();
  if (addr.is_v4()) {
    if (len > 32) return bad();
    std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
    return Cidr{ip::address_v4(addr.to_v4().to_uint() & mask), len};
  }
  if (len > 128) return bad();
  auto bytes = addr.to_v6().to_bytes();
  for (unsigned i = 0; i < 16; ++i) {
    // Number of prefix bits that fall in byte i. For length 20, bytes 0 and 1 keep 8, byte 2 keeps
    // 4 (mask 0xF0) and the rest keep 0. The comparison comes first because the unsigned
    // subtraction would wrap.
    unsigned keep = len > 8 * i ? std::min(8u, len - 8 * i) : 0;
    bytes[i] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  return Cidr{ip::address_v6(bytes), len};
}

// A uniform random integer in [0, max] from the secure source.
std::optional<std::uint64_t> secure_random(std::uint64_t max) {
  if (max == 0) return 0;
  // Rejection sampling over the smallest all-ones mask covering max.
  std::uint64_t mask = max;
  // Copies the top set bit into every lower position. A max of 2 gives mask 3, so 3 is drawn
  // again; more than half of the masked values pass, which keeps retries few.
  for (unsigned s = 1; s < 64; s <<= 1) mask |= mask >> s;
  for (;;) {
    std::uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return std::nullopt;
    r &= mask;
    if (r <= max) return r;
  }
}

}  // namespace

std::optional<ip::address_v4> as_v4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  const auto& v6 = a.to_v6();
  // This conversion throws for an address that is not mapped, so the test must come first.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return std::nullopt;
}

// ---- Pool

Pool::Pool(std::uint32_t network, std::uint32_t mask)
    : network_(network),
      mask_(mask),
      start_(network + 1),
      end_(network + ~mask - 1),
      current_(network + 1) {}

Result<std::shared_ptr<Pool>> Pool::create(std::string_view cidr) {
  auto c = parse_cidr(cidr);
  if (!c) return fail(c.error().wrap("解析CIDR失败"));
  if (c->addr.is_v6()) {
    if (!c->addr.to_v6().is_v4_mapped()) return fail("只支持IPv4地址池", ErrorKind::invalid);
    return fail("无效的IPv4掩码", ErrorKind::invalid);  // a mapped block carries a 128-bit mask
  }
  if (c->prefix_len > kMaxV4Prefix) {
    return fail(fmt::format("IPv4地址池过小: /{}", c->prefix_len), ErrorKind::invalid);
  }
  std::uint32_t mask = c->prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - c->prefix_len);
  return std::make_shared<Pool>(c->addr.to_v4().to_uint(), mask);
}

bool Pool::contains(ip::address_v4 a) const {
  // Works as a plain comparison because network_ was stored with its host bits cleared.
  return (a.to_uint() & mask_) == network_;
}

bool Pool::contains(const ip::address& a) const {
  auto v4 = as_v4(a);
  return v4 && contains(*v4);
}

// After the last host address is drawn the cursor rests at end_ + 1, and the next call moves it
// back. In a /30 with hosts 1 and 2 it goes 1, 2, 3, then 1 again. Even for /0, end_ is
// 0xFFFFFFFE, so c + 1 cannot overflow.
ip::address_v4 Pool::next() {
  for (;;) {
    std::uint32_t c = current_.load(std::memory_order_relaxed);
    if (c > end_) {
      // Failure means another thread moved the cursor or the weak exchange failed spuriously;
      // either way the value must be read afresh.
      if (!current_.compare_exchange_weak(c, start_, std::memory_order_relaxed)) continue;
      c = start_;
    }
    // Winning this exchange is what claims c. Relaxed order is enough, since threads share nothing
    // through the cursor but its value.
    if (current_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
      allocated_.fetch_add(1, std::memory_order_relaxed);
      return ip::address_v4(c);
    }
  }
}

// ---- PoolV6

PoolV6::PoolV6(ip::address_v6::bytes_type prefix, unsigned prefix_len)
    : prefix_(prefix),
      prefix_len_(prefix_len),
      suffix_len_(std::min(128 - prefix_len, kMaxV6Suffix)),
      max_draw_(suffix_len_ == 64 ? ~std::uint64_t{0} - 1 : (std::uint64_t{1} << suffix_len_) - 2) {
}

Result<std::shared_ptr<PoolV6>> PoolV6::create(std::string_view cidr) {
  auto c = parse_cidr(cidr);
  if (!c) return fail(c.error().wrap("解析IPv6 CIDR失败"));
  if (c->addr.is_v4() || c->addr.to_v6().is_v4_mapped()) {
    return fail("IPv6地址池需要IPv6 CIDR", ErrorKind::invalid);
  }
  if (c->prefix_len > kMaxV6Prefix) {
    return fail(fmt::format("IPv6地址池过小: /{}", c->prefix_len), ErrorKind::invalid);
  }
  return std::make_shared<PoolV6>(c->addr.to_v6().to_bytes(), c->prefix_len);
}

bool PoolV6::contains(const ip::address& a) const {
  auto bytes =
      a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
  for (unsigned i = 0; i < 16; ++i) {
    unsigned keep = prefix_len_ > 8 * i ? std::min(8u, prefix_len_ - 8 * i) : 0;
    auto m = static_cast<std::uint8_t>(0xFF00 >> keep);
    if ((bytes[i] & m) != prefix_[i]) return false;
  }
  return true;
}

std::optional<ip::address_v6> PoolV6::next() {
  auto r = secure_random(max_draw_);
  // Returns before the count is raised, so a failed draw needs no release.
  if (!r) return std::nullopt;
  auto bytes = prefix_;
  // The suffix is at most 64 bits and lies in the low bytes, which the prefix left clear.
  for (unsigned i = 0; i < 8; ++i) bytes[15 - i] |= static_cast<std::uint8_t>(*r >> (8 * i));
  allocated_.fetch_add(1, std::memory_order_relaxed);
  return ip::address_v6(bytes);
}

// ---- UnifiedPool

Result<std::shared_ptr<UnifiedPool>> UnifiedPool::create(std::string_view v4_cidr,
                                                         std::string_view v6_cidr, bool prefer_v6) {
  auto u = std::make_shared<UnifiedPool>();
  u->prefer_v6_ = prefer_v6;
  if (!v4_cidr.empty()) {
    auto p = Pool::create(v4_cidr);
    if (!p) return fail(p.error().wrap("创建IPv4池失败"));
    u->v4_ = std::move(*p);
  }
  if (!v6_cidr.empty()) {
    auto p = PoolV6::create(v6_cidr);
    if (!p) return fail(p.error().wrap("创建IPv6池失败"));
    u->v6_ = std::move(*p);
  }
  // An empty text leaves its family out, so this is reached with no pool only when both texts were
  // empty.
  if (!u->v4_ && !u->v6_) return fail("至少需要提供IPv4或IPv6地址池", ErrorKind::invalid);
  return u;
}

std::optional<ip::address_v4> UnifiedPool::next_v4() {
  if (!v4_) return std::nullopt;
  return v4_->next();
}

bool UnifiedPool::contains(const ip::address& a) const {
  // The family test is final: without an IPv4 pool, a mapped address is simply not contained and
  // the IPv6 pool is not asked.
  if (as_v4(a)) return v4_ && v4_->contains(a);
  return v6_ && v6_->contains(a);
}

// Lowers the count once per call without checking that the address was handed out, so callers must
// release once per draw or reissue.
void UnifiedPool::release(const ip::address& a) {
  if (as_v4(a)) {
    if (v4_ && v4_->contains(a)) v4_->release();
  } else if (v6_ && v6_->contains(a)) {
    v6_->release();
  }
}

}  // namespace zarvex::fakedns
