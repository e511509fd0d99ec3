/*
 * Checks the pools through their public interface: which CIDR texts build, the exact error texts
 * of those that don't, the order and range of draws, and how a combined pool splits addresses by
 * family. Cases are mostly tables of rows run in one loop, with SCOPED_TRACE naming the row that
 * failed. Each test builds its own pools, so cursors and counts start fresh and the tests may run
 * in any order.
 */
#include "core/internal/fakedns/pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvex::fakedns {
namespace {

ip::address addr(const char* text) {
  return ip::make_address(text);
}

TEST(Pool, BuildErrors) {
  struct Row {
    const char* cidr;
    const char* error;  // null: builds
  };
  // The accepted rows cover a block with host bits set and both ends of the length range, /0 and
  // /30. The refused ones split into size errors, parser errors that carry the wrapping prefix,
  // and wrong-family errors.
  const Row rows[] = {
      {"198.18.0.0/16", nullptr},
      {"198.18.7.9/16", nullptr},
      {"10.0.0.0/30", nullptr},
      {"0.0.0.0/0", nullptr},
      {"10.0.0.0/31", "IPv4地址池过小: /31"},
      {"10.0.0.1/32", "IPv4地址池过小: /32"},
      {"198.18.0.0", "解析CIDR失败: invalid CIDR address: 198.18.0.0"},
      {"198.18.0.0/33", "解析CIDR失败: invalid CIDR address: 198.18.0.0/33"},
      {"198.18.0.0/016", "解析CIDR失败: invalid CIDR address: 198.18.0.0/016"},
      {"198.18.0/16", "解析CIDR失败: invalid CIDR address: 198.18.0/16"},
      {"fc00::/64", "只支持IPv4地址池"},
      {"::ffff:198.18.0.0/112", "无效的IPv4掩码"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cidr);
    auto p = Pool::create(row.cidr);
    if (!row.error) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(p) << p.error().text();
    } else {
      // Leaves the whole test on failure, which keeps error() from being read on a pool that did
      // build.
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), row.error);
    }
  }
  auto p = Pool::create("x/8");
  ASSERT_FALSE(p);
  // Wrapping must keep the parser's error reachable as the cause, with its own text free of the
  // outer prefix.
  ASSERT_NE(p.error().cause(), nullptr);
  EXPECT_EQ(p.error().cause()->text(), "invalid CIDR address: x/8");
}

TEST(Pool, DefaultBlockDrawsInOrderAndWraps) {
  auto p = Pool::create("198.18.0.0/16");
  ASSERT_TRUE(p);
  auto& pool = **p;
  // 65536 addresses less the network and broadcast ones.
  EXPECT_EQ(pool.size(), 65534u);
  EXPECT_EQ(pool.next().to_string(), "198.18.0.1");
  EXPECT_EQ(pool.next().to_string(), "198.18.0.2");
  ip::address_v4 last;
  // Two draws are done, so this loop makes draws 3 to 65534, the last landing on offset 0xFFFE.
  for (int i = 3; i <= 65534; ++i) last = pool.next();
  EXPECT_EQ(last.to_string(), "198.18.255.254");
  EXPECT_EQ(pool.next().to_string(), "198.18.0.1");
  // 2 + 65532 + 1 draws: wrapping moves the cursor back but leaves the count alone.
  EXPECT_EQ(pool.allocated(), 65535);
}

TEST(Pool, SmallestBlockAlternatesItsTwoHosts) {
  auto p = Pool::create("10.1.2.0/30");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->size(), 2u);
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back((*p)->next().to_string());
  EXPECT_EQ(got,
            (std::vector<std::string>{"10.1.2.1", "10.1.2.2", "10.1.2.1", "10.1.2.2", "10.1.2.1"}));
}

TEST(Pool, WholeAddressSpaceWraps) {
  auto p = Pool::create("0.0.0.0/0");
  ASSERT_TRUE(p);
  // The cursor runs from 1 to 0xFFFFFFFE, the largest range it can have without overflowing 32
  // bits.
  EXPECT_EQ((*p)->size(), 0xFFFFFFFEu);
  EXPECT_EQ((*p)->next().to_string(), "0.0.0.1");
  // The mask is zero here, so any IPv4 address matches, including the broadcast address that is
  // not drawn.
  EXPECT_TRUE((*p)->contains(addr("255.255.255.255")));
}

TEST(Pool, ContainsTheWholeBlockInEitherForm) {
  auto p = Pool::create("198.18.0.0/16");
  ASSERT_TRUE(p);
  struct Row {
    const char* a;
    bool in;
  };
  const Row rows[] = {
      {"198.18.0.0", true},        {"198.18.255.255", true}, {"198.18.3.4", true},
      {"::ffff:198.18.3.4", true}, {"198.19.0.0", false},    {"198.17.255.255", false},
      {"fc00::1", false},          {"::c612:304", false},  // IPv4-compatible, not mapped
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a);
    EXPECT_EQ((*p)->contains(addr(row.a)), row.in);
  }
}

TEST(Pool, ConcurrentDrawsGetDistinctPositions) {
  auto p = Pool::create("10.0.0.0/16");
  ASSERT_TRUE(p);
  // 20000 draws in total stay below the 65534 hosts of a /16. Without a wrap, any repeated address
  // would mean two threads claimed the same position.
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. Each thread
    // appends to its own inner vector and the outer one is already full size, so no lock is
    // needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back((*p)->next().to_uint());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ((*p)->allocated(), kThreads * kEach);
}

TEST(PoolV6, BuildErrors) {
  struct Row {
    const char* cidr;
    const char* error;
  };
  // The mapped block is refused for its family before its size is looked at, while /129 already
  // fails in the parser.
  const Row rows[] = {
      {"fc00::/64", nullptr},
      {"2001:db8::/32", nullptr},
      {"fc00::/126", nullptr},
      {"fc00::/127", "IPv6地址池过小: /127"},
      {"fc00::1/128", "IPv6地址池过小: /128"},
      {"198.18.0.0/16", "IPv6地址池需要IPv6 CIDR"},
      {"::ffff:198.18.0.0/112", "IPv6地址池需要IPv6 CIDR"},
      {"fc00::/129", "解析IPv6 CIDR失败: invalid CIDR address: fc00::/129"},
      {"fc00::", "解析IPv6 CIDR失败: invalid CIDR address: fc00::"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cidr);
    auto p = PoolV6::create(row.cidr);
    if (!row.error) {
      EXPECT_TRUE(p) << p.error().text();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), row.error);
    }
  }
}

TEST(PoolV6, DrawsStayUnderThePrefix) {
  struct Row {
    const char* cidr;
    const char* outside;  // an address just outside the block
  };
  // Each outside address is the first one past its block: a /126 covers ::0 to ::3, so ::4 is out.
  // The /40 has more host bits than one draw fills.
  const Row rows[] = {
      {"fc00::/64", "fc00:0:0:1::"},
      {"2001:db8:ab00::/40", "2001:db8:ac00::"},
      {"fc00::/126", "fc00::4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cidr);
    auto p = PoolV6::create(row.cidr);
    ASSERT_TRUE(p);
    EXPECT_FALSE((*p)->contains(addr(row.outside)));
    for (int i = 0; i < 200; ++i) {
      auto a = (*p)->next();
      ASSERT_TRUE(a);
      EXPECT_TRUE((*p)->contains(ip::address(*a))) << a->to_string();
    }
  }
  // A /64 never yields an all-ones interface identifier; a /126 only ::0, ::1 and ::2.
  auto small = PoolV6::create("fc00::/126");
  ASSERT_TRUE(small);
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) seen.insert((*small)->next()->to_string());
  // An exact comparison is stable: the chance that 300 draws miss one of three equally likely
  // values is about 3 × (2/3)^300.
  EXPECT_EQ(seen, (std::set<std::string>{"fc00::", "fc00::1", "fc00::2"}));
}

TEST(PoolV6, FourByteAddressIsNeverInside) {
  auto p = PoolV6::create("::/0");
  ASSERT_TRUE(p);
  // With prefix length 0 every byte mask is zero, so the comparison passes for any address.
  EXPECT_TRUE((*p)->contains(addr("fc00::1")));
  auto q = PoolV6::create("fc00::/64");
  ASSERT_TRUE(q);
  EXPECT_FALSE((*q)->contains(addr("198.18.0.1")));
}

TEST(UnifiedPool, BuildsEitherOrBoth) {
  struct Row {
    const char* v4;
    const char* v6;
    const char* error;
    bool has_v4;
    bool has_v6;
  };
  // A text that is given but bad fails the whole build even when the other family is fine. The two
  // flags are not read for rows that expect an error.
  const Row rows[] = {
      {"198.18.0.0/16", "fc00::/64", nullptr, true, true},
      {"198.18.0.0/16", "", nullptr, true, false},
      {"", "fc00::/64", nullptr, false, true},
      {"", "", "至少需要提供IPv4或IPv6地址池", false, false},
      {"198.18.0.0/31", "fc00::/64", "创建IPv4池失败: IPv4地址池过小: /31", false, false},
      {"198.18.0.0/16", "fc00::/127", "创建IPv6池失败: IPv6地址池过小: /127", false, false},
      {"fc00::/64", "fc00::/64", "创建IPv4池失败: 只支持IPv4地址池", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.v4) + " " + row.v6);
    auto u = UnifiedPool::create(row.v4, row.v6, false);
    if (row.error) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ((*u)->v4() != nullptr, row.has_v4);
    EXPECT_EQ((*u)->v6() != nullptr, row.has_v6);
    EXPECT_EQ((*u)->next_v4().has_value(), row.has_v4);
    EXPECT_EQ((*u)->contains(addr("198.18.1.1")), row.has_v4);
    // In the row with only an IPv6 pool this must be false, as a mapped address is not passed on
    // to it.
    EXPECT_EQ((*u)->contains(addr("::ffff:198.18.1.1")), row.has_v4);
    EXPECT_EQ((*u)->contains(addr("fc00::5")), row.has_v6);
  }
}

TEST(UnifiedPool, ReleaseLowersOnlyTheOwningPool) {
  auto u = UnifiedPool::create("198.18.0.0/16", "fc00::/64", true);
  ASSERT_TRUE(u);
  EXPECT_TRUE((*u)->prefer_v6());
  (*u)->next_v4();
  (*u)->next_v4();
  (*u)->release(addr("198.18.0.1"));
  (*u)->release(addr("10.0.0.1"));  // outside: nothing
  (*u)->release(addr("fc00::1"));
  // Two draws less one release inside the block. The IPv6 release lowers the other pool's counter,
  // so it must not show here.
  EXPECT_EQ((*u)->v4()->allocated(), 1);
}

}  // namespace
}  // namespace zarvex::fakedns
