// The concurrency test here is also meant for ThreadSanitizer: build this test alone with
// -fsanitize=thread (QV_FAKEDNS_TSAN in the folder's CMakeLists.txt).
#include "core/internal/fakedns/mapper.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvex::fakedns {
namespace {

ip::address addr(const std::string& text) {
  return ip::make_address(text);
}

std::shared_ptr<Mapper> v4_mapper(const char* cidr, std::size_t max,
                                  std::shared_ptr<Statistics> stats = nullptr) {
  auto p = Pool::create(cidr);
  EXPECT_TRUE(p);
  return std::make_shared<Mapper>(*p, max, std::move(stats));
}

std::shared_ptr<MapperV6> dual_mapper(std::size_t max, std::shared_ptr<Statistics> stats,
                                      const char* v4 = "198.18.0.0/16",
                                      const char* v6 = "fc00::/64") {
  auto u = UnifiedPool::create(v4, v6, false);
  EXPECT_TRUE(u);
  return std::make_shared<MapperV6>(*u, max, std::move(stats));
}

TEST(Mapper, SameDomainSameAddressOneMapping) {
  auto m = v4_mapper("198.18.0.0/16", 10);
  auto a = m->store("example.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "198.18.0.1");
  EXPECT_EQ(m->store("example.com"), a);
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->get_ip("example.com"), a);
  EXPECT_EQ(m->get_domain(ip::address(*a)), "example.com");
  EXPECT_EQ(m->get_domain(addr("::ffff:198.18.0.1")), "example.com");
  EXPECT_FALSE(m->get_domain(addr("198.18.0.2")));
  EXPECT_FALSE(m->store_v6("example.com"));
  EXPECT_FALSE(m->get_ipv6("example.com"));
}

TEST(Mapper, DomainsDifferingInCaseAreDifferent) {
  auto m = v4_mapper("198.18.0.0/16", 10);
  EXPECT_NE(m->store("Example.com"), m->store("example.com"));
  EXPECT_EQ(m->size(), 2u);
}

// Each row: operations in order, then which domains remain.
TEST(Mapper, EvictsLeastRecentlyUsed) {
  struct Op {
    char kind;  // 's' store, 'g' get_ip, 'r' reverse lookup of the domain's address
    const char* domain;
  };
  struct Row {
    const char* title;
    std::vector<Op> ops;
    std::set<std::string> remaining;
    std::uint64_t evicted;
  };
  const std::vector<Row> rows = {
      {"plain order", {{'s', "a"}, {'s', "b"}, {'s', "c"}, {'s', "d"}}, {"b", "c", "d"}, 1},
      {"a lookup saves a",
       {{'s', "a"}, {'s', "b"}, {'s', "c"}, {'g', "a"}, {'s', "d"}},
       {"a", "c", "d"},
       1},
      {"a reverse lookup saves a",
       {{'s', "a"}, {'s', "b"}, {'s', "c"}, {'r', "a"}, {'s', "d"}},
       {"a", "c", "d"},
       1},
      {"storing again saves a",
       {{'s', "a"}, {'s', "b"}, {'s', "c"}, {'s', "a"}, {'s', "d"}, {'s', "e"}},
       {"a", "d", "e"},
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto stats = std::make_shared<Statistics>();
    auto m = v4_mapper("198.18.0.0/16", 3, stats);
    std::map<std::string, ip::address_v4> got;
    for (const auto& op : row.ops) {
      if (op.kind == 's') {
        got[op.domain] = *m->store(op.domain);
      } else if (op.kind == 'g') {
        ASSERT_TRUE(m->get_ip(op.domain));
      } else {
        ASSERT_EQ(m->get_domain(ip::address(got[op.domain])), op.domain);
      }
    }
    std::set<std::string> remaining;
    for (const auto& [d, a] : got) {
      auto back = m->get_domain(ip::address(a));
      if (m->get_ip(d)) {
        remaining.insert(d);
        EXPECT_EQ(back, d);
      } else {
        EXPECT_FALSE(back) << d << " left its reverse entry behind";
      }
    }
    EXPECT_EQ(remaining, row.remaining);
    EXPECT_EQ(m->size(), row.remaining.size());
    EXPECT_EQ(stats->mapping_evicted.load(), row.evicted);
    EXPECT_EQ(stats->ip_recycled.load(), row.evicted);
  }
}

// The cursor comes round to an address whose domain is still in use: it is skipped, so the
// live domain keeps its address and the new one gets a free address.
TEST(Mapper, WrappedCursorSkipsLiveAddresses) {
  auto m = v4_mapper("10.0.0.0/29", 5);  // hosts .1 to .6
  for (const char* d : {"d1", "d2", "d3", "d4", "d5"}) ASSERT_TRUE(m->store(d));
  ASSERT_TRUE(m->get_ip("d1"));                        // d1 stays in use
  EXPECT_EQ(m->store("d6")->to_string(), "10.0.0.6");  // evicts d2
  // Evicts d3; the cursor wraps to .1 (d1, live), then .2 (d2's, free).
  EXPECT_EQ(m->store("d7")->to_string(), "10.0.0.2");
  EXPECT_EQ(m->get_domain(addr("10.0.0.1")), "d1");
  EXPECT_EQ(m->get_domain(addr("10.0.0.2")), "d7");
  EXPECT_EQ(m->get_ip("d1")->to_string(), "10.0.0.1");
}

// More names than addresses: the oldest mapping hands its address to the new name, and the
// old name no longer resolves to it either way.
TEST(Mapper, FullBlockReissuesTheOldestAddress) {
  auto stats = std::make_shared<Statistics>();
  auto m = v4_mapper("10.0.0.0/30", 100, stats);  // two hosts, room for 100 names
  auto a = m->store("a");
  auto b = m->store("b");
  ASSERT_TRUE(m->get_ip("a"));  // b is now the oldest
  auto c = m->store("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *b);
  EXPECT_FALSE(m->get_ip("b"));
  EXPECT_EQ(m->get_domain(ip::address(*c)), "c");
  EXPECT_EQ(m->get_domain(ip::address(*a)), "a");
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(stats->mapping_evicted.load(), 1u);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(m->store("n" + std::to_string(i)));
  EXPECT_EQ(m->size(), 2u);
  EXPECT_NE(m->get_domain(addr("10.0.0.1")), m->get_domain(addr("10.0.0.2")));
}

TEST(MapperV6, FamiliesAreSeparateEntries) {
  auto stats = std::make_shared<Statistics>();
  auto m = dual_mapper(3, stats);
  auto a4 = m->store("a");
  auto a6 = m->store_v6("a");
  ASSERT_TRUE(a4 && a6);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->size_v4(), 1u);
  EXPECT_EQ(m->size_v6(), 1u);
  EXPECT_EQ(m->get_domain(ip::address(*a6)), "a");
  EXPECT_EQ(m->get_domain(ip::address(*a4)), "a");
  EXPECT_EQ(m->store_v6("a"), a6);
  // a:v4 is now the oldest; b takes the third place, c evicts a:v4 alone.
  m->store("b");
  m->store("c");
  EXPECT_FALSE(m->get_ip("a"));
  EXPECT_EQ(m->get_ipv6("a"), a6);
  EXPECT_FALSE(m->get_domain(ip::address(*a4)));
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(stats->mapping_evicted.load(), 1u);
  EXPECT_TRUE(a6->to_string().starts_with("fc00::"));
}

TEST(MapperV6, MissingFamilyYieldsNone) {
  auto stats = std::make_shared<Statistics>();
  auto only_v6 = dual_mapper(2, stats, "", "fc00::/64");
  EXPECT_FALSE(only_v6->store("a"));
  EXPECT_TRUE(only_v6->store_v6("a"));
  auto only_v4 = dual_mapper(2, stats, "198.18.0.0/16", "");
  EXPECT_TRUE(only_v4->store("a"));
  EXPECT_FALSE(only_v4->store_v6("a"));
}

// A /126 has three values: random repeats must not take a live address from another name.
TEST(MapperV6, RandomRepeatsNeverShareAnAddress) {
  auto m = dual_mapper(100, std::make_shared<Statistics>(), "", "fc00::/126");
  for (int round = 0; round < 20; ++round) {
    for (const char* d : {"x", "y", "z", "w"}) {
      ASSERT_TRUE(m->store_v6(std::string(d) + std::to_string(round)));
    }
    std::set<std::string> names;
    for (const char* a : {"fc00::", "fc00::1", "fc00::2"}) {
      auto d = m->get_domain(addr(a));
      ASSERT_TRUE(d);
      names.insert(*d);
      EXPECT_EQ(m->get_ipv6(*d)->to_string(), a);
    }
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(m->size(), 3u);
  }
}

// Many threads store and look up overlapping names; afterwards every live name has one
// address, every address one name, and both directions agree.
TEST(MapperV6, ConcurrentStoresKeepBothDirectionsConsistent) {
  auto stats = std::make_shared<Statistics>();
  auto m = dual_mapper(500, stats, "10.0.0.0/22", "fc00::/64");  // 1022 IPv4 hosts
  constexpr int kThreads = 4, kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string d = "n" + std::to_string((i * 7 + t * 13) % 800);
        auto a = m->store(d);
        ASSERT_TRUE(a);
        m->get_domain(ip::address(*a));
        if (i % 3 == 0) m->store_v6(d);
        if (i % 5 == 0) m->get_ip(d);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(m->size(), 500u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 800; ++i) {
    std::string d = "n" + std::to_string(i);
    if (auto a = m->get_ip(d)) {
      EXPECT_TRUE(seen.insert(a->to_uint()).second) << "shared address " << a->to_string();
      EXPECT_EQ(m->get_domain(ip::address(*a)), d);
    }
    if (auto a = m->get_ipv6(d)) {
      EXPECT_EQ(m->get_domain(ip::address(*a)), d);
    }
  }
  EXPECT_GT(stats->mapping_evicted.load(), 0u);
}

}  // namespace
}  // namespace zarvex::fakedns
