#include "core/internal/transport/kcp/fec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "core/internal/transport/kcp/le.hpp"
#include "core/internal/transport/kcp/spare.hpp"

namespace zarvex::transport::kcp {
namespace {

// GF(2^8) under x^8+x^4+x^3+x^2+1 (0x11D) by shift-and-add, independent of ISA-L.
std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1, x = (x << 1) ^ ((x & 0x80) ? 0x11D : 0))
    if (b & 1) r ^= x;
  return static_cast<std::uint8_t>(r);
}
std::uint8_t inv(std::uint8_t a) {
  for (unsigned x = 1; x < 256; ++x)
    if (mul(a, static_cast<std::uint8_t>(x)) == 1) return static_cast<std::uint8_t>(x);
  return 0;
}

// Row r of V = [r^c] evaluates the polynomial whose coefficients are the column vector at
// r, so a systematic codeword is that polynomial through (0, d0) ... (9, d9) evaluated at
// 10, 11, 12. Its coefficient for d_i is the Lagrange basis polynomial l_i(x).
std::uint8_t lagrange(int x, int i, int data) {
  std::uint8_t num = 1, den = 1;
  for (int j = 0; j < data; ++j) {
    if (j == i) continue;
    num = mul(num, static_cast<std::uint8_t>(x ^ j));
    den = mul(den, static_cast<std::uint8_t>(i ^ j));
  }
  return mul(num, inv(den));
}

TEST(KcpFec, EncodingMatrixIsTheSystematicVandermondeForm) {
  for (auto [data, parity] : {std::pair{10, 3}, std::pair{3, 2}}) {
    auto m = encoding_matrix(data, parity);
    ASSERT_EQ(m.size(), static_cast<std::size_t>((data + parity) * data));
    for (int r = 0; r < data + parity; ++r)
      for (int c = 0; c < data; ++c) {
        std::uint8_t want = r < data ? (r == c ? 1 : 0) : lagrange(r, c, data);
        EXPECT_EQ(m[r * data + c], want) << data << "+" << parity << " row " << r << " col " << c;
      }
  }
}

TEST(KcpFec, ParsesPacketsAndRefusesMalformedOnes) {
  struct Case {
    const char* title;
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::size_t payload;
  };
  std::vector<Case> cases = {
      {"empty", {}, false, 0},
      {"five bytes", {1, 0, 0, 0, 0xF1}, false, 0},
      {"unknown type", {1, 0, 0, 0, 0xF3, 0, 2, 0}, false, 0},
      {"data without size", {1, 0, 0, 0, 0xF1, 0}, false, 0},
      {"size 0", {1, 0, 0, 0, 0xF1, 0, 0, 0}, false, 0},
      {"size 1", {1, 0, 0, 0, 0xF1, 0, 1, 0}, false, 0},
      {"size past the end", {1, 0, 0, 0, 0xF1, 0, 4, 0, 9}, false, 0},
      {"empty data", {1, 0, 0, 0, 0xF1, 0, 2, 0}, true, 0},
      {"data with padding", {1, 0, 0, 0, 0xF1, 0, 3, 0, 9, 0}, true, 1},
      {"parity", {1, 0, 0, 0, 0xF2, 0, 7, 7, 7}, true, 0},
      {"empty parity", {1, 0, 0, 0, 0xF2, 0}, true, 0},
  };
  for (const auto& c : cases) {
    auto p = parse_fec_packet(c.bytes);
    ASSERT_EQ(bool(p), c.ok) << c.title;
    if (!c.ok) {
      EXPECT_EQ(p.error().kind(), ErrorKind::invalid) << c.title;
      continue;
    }
    EXPECT_EQ(p->seqid, 1u);
    EXPECT_EQ(p->payload.size(), c.payload) << c.title;
    EXPECT_EQ(p->shard.size(), c.bytes.size() - kFecHeaderSize) << c.title;
  }
}

std::vector<std::vector<std::uint8_t>> kcp_datagrams(int n, std::uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> d(24 + r() % 1318);
    for (auto& b : d) b = static_cast<std::uint8_t>(r());
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> encode_all(
    FecEncoder& enc, const std::vector<std::vector<std::uint8_t>>& in) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& d : in)
    enc.encode(d, [&](auto p) { out.emplace_back(p.begin(), p.end()); });
  return out;
}

// Parity worked out by hand for a group with unequal lengths: bytes 6.. of each data
// packet, zero-padded to the longest, combined with the Lagrange coefficients.
TEST(KcpFec, ParityMatchesHandComputedValues) {
  FecEncoder enc(10, 3);
  auto in = kcp_datagrams(10, 1);
  in[3].resize(0);  // an empty datagram still is a packet of 8 bytes
  auto out = encode_all(enc, in);
  ASSERT_EQ(out.size(), 13u);
  std::size_t longest = 0;
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(load_le32(out[i].data()), static_cast<std::uint32_t>(i));
    EXPECT_EQ(load_le16(out[i].data() + 4), i < 10 ? kFecTypeData : kFecTypeParity);
    if (i < 10) {
      EXPECT_EQ(out[i].size(), in[i].size() + 8);
      EXPECT_EQ(load_le16(out[i].data() + 6), in[i].size() + 2);
      longest = std::max(longest, out[i].size());
    }
  }
  for (int p = 0; p < 3; ++p) {
    ASSERT_EQ(out[10 + p].size(), longest);
    for (std::size_t b = 6; b < longest; ++b) {
      std::uint8_t want = 0;
      for (int i = 0; i < 10; ++i)
        if (b < out[i].size()) want ^= mul(lagrange(10 + p, i, 10), out[i][b]);
      ASSERT_EQ(out[10 + p][b], want) << "parity " << p << " byte " << b;
    }
  }
}

TEST(KcpFec, SequenceWrapsOnGroupBoundaries) {
  const std::uint32_t wrap = 0xFFFFFFFFu / 13 * 13;
  FecEncoder enc(10, 3, wrap - 13);
  auto out = encode_all(enc, kcp_datagrams(20, 2));
  ASSERT_EQ(out.size(), 26u);
  EXPECT_EQ(load_le32(out[0].data()), wrap - 13);
  EXPECT_EQ(load_le32(out[12].data()), wrap - 1);
  EXPECT_EQ(load_le32(out[13].data()), 0u);
  EXPECT_EQ(load_le32(out[25].data()), 12u);
}

struct Received {
  std::set<std::vector<std::uint8_t>> payloads;  // KCP drops duplicates itself
  std::uint64_t recovered = 0;
};

// Feeds the group minus the lost packets; data packets count as delivered, as they go to
// KCP directly.
Received feed(FecDecoder& dec, const std::vector<std::vector<std::uint8_t>>& packets,
              const std::set<int>& lost, bool reverse) {
  Received r;
  std::vector<int> order(packets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  if (reverse) std::reverse(order.begin(), order.end());
  for (int i : order) {
    if (lost.count(i)) continue;
    auto p = parse_fec_packet(packets[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(p);
    if (p->type == kFecTypeData) r.payloads.emplace(p->payload.begin(), p->payload.end());
    dec.decode(*p, [&](auto d) {
      r.payloads.emplace(d.begin(), d.end());
      ++r.recovered;
    });
  }
  return r;
}

TEST(KcpFec, RebuildsAnyThreeLostPacketsOfAGroup) {
  auto in = kcp_datagrams(10, 3);
  std::set<std::vector<std::uint8_t>> want(in.begin(), in.end());
  FecEncoder enc(10, 3);
  auto packets = encode_all(enc, in);
  int patterns = 0;
  for (int a = -1; a < 13; ++a)
    for (int b = a + 1; b < 13; ++b)
      for (int c = b + 1; c < 13; ++c) {
        std::set<int> lost;
        for (int x : {a, b, c})
          if (x >= 0) lost.insert(x);
        for (bool reverse : {false, true}) {
          FecDecoder dec(10, 3);
          auto r = feed(dec, packets, lost, reverse);
          auto lost_data = std::count_if(lost.begin(), lost.end(), [](int x) { return x < 10; });
          ASSERT_TRUE(r.payloads == want) << a << "," << b << "," << c << " reverse " << reverse
                                          << " recovered " << r.recovered;
          // In reverse order parity comes first, so data still on its way gets rebuilt too.
          if (reverse) {
            EXPECT_GE(r.recovered, static_cast<std::uint64_t>(lost_data));
          } else {
            EXPECT_EQ(r.recovered, static_cast<std::uint64_t>(lost_data));
          }
          EXPECT_EQ(dec.counters().errors, 0u);
          ++patterns;
        }
      }
  EXPECT_EQ(patterns, 2 * (1 + 13 + 78 + 286 - 13 - 1));  // pairs with a = -1 repeat singles
}

TEST(KcpFec, FourLossesAreCountedAsShortGroupsNotGuessed) {
  FecEncoder enc(10, 3);
  auto packets = encode_all(enc, kcp_datagrams(10 * 20, 4));
  FecDecoder dec(10, 3);
  std::uint64_t rebuilt = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i < 13 && i % 3 == 0) continue;  // packets 0, 3, 6, 9, 12 of group 0
    auto p = parse_fec_packet(packets[i]);
    ASSERT_TRUE(p);
    dec.decode(*p, [&](auto) { ++rebuilt; });
  }
  EXPECT_EQ(rebuilt, 0u);
  EXPECT_EQ(dec.counters().short_groups, 1u);  // group 0 dropped once later groups came
  EXPECT_EQ(dec.counters().parity_packets, 20u * 3 - 1);
}

TEST(KcpFec, IgnoresDuplicatesAndPacketsOutOfPlace) {
  FecEncoder enc(10, 3);
  auto packets = encode_all(enc, kcp_datagrams(10, 5));
  FecDecoder dec(10, 3);
  std::uint64_t rebuilt = 0;
  auto deliver = [&](auto) { ++rebuilt; };
  // A data packet claiming a parity position, and the reverse, are not ours to use.
  auto misplaced = packets[0];
  store_le32(misplaced.data(), 11);
  dec.decode(*parse_fec_packet(misplaced), deliver);
  auto misplaced_parity = packets[10];
  store_le32(misplaced_parity.data(), 1);
  dec.decode(*parse_fec_packet(misplaced_parity), deliver);
  // Nine data packets, one of them twice, and one parity: exactly one rebuild.
  for (int i : {1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 11})
    dec.decode(*parse_fec_packet(packets[static_cast<std::size_t>(i)]), deliver);
  EXPECT_EQ(rebuilt, 1u);
  EXPECT_EQ(dec.counters().errors, 0u);
}

// Buffers go back to the thread's spares between groups; when the thread keeps no more, the
// next group must still start its parity from zero.
TEST(KcpFec, EveryGroupRebuildsWhetherOrNotTheThreadKeepsSpares) {
  for (bool spares_full : {false, true}) {
    if (spares_full)
      for (std::size_t i = 0; i < kMaxSpareBuffers; ++i) give_spare(std::vector<std::uint8_t>(64));
    FecEncoder enc(10, 3);
    auto in = kcp_datagrams(30, 7);
    auto packets = encode_all(enc, in);
    FecDecoder dec(10, 3);
    std::set<std::vector<std::uint8_t>> want(in.begin(), in.end()), got;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (i % 13 < 3) continue;  // the first three data packets of each group
      auto p = parse_fec_packet(packets[i]);
      ASSERT_TRUE(p);
      if (p->type == kFecTypeData) got.emplace(p->payload.begin(), p->payload.end());
      dec.decode(*p, [&](auto d) { got.emplace(d.begin(), d.end()); });
    }
    EXPECT_TRUE(got == want) << "spares full: " << spares_full;
    EXPECT_EQ(dec.counters().recovered, 9u);
    EXPECT_EQ(dec.counters().errors, 0u);
  }
}

TEST(KcpFec, GroupsPastTheProcessBudgetAreNotKeptUntilShardsAreGivenBack) {
  FecEncoder enc(10, 3);
  auto packets = encode_all(enc, kcp_datagrams(10, 6));
  auto decode = [&](FecDecoder& d, int i) {
    std::uint64_t rebuilt = 0;
    d.decode(*parse_fec_packet(packets[static_cast<std::size_t>(i)]), [&](auto) { ++rebuilt; });
    return rebuilt;
  };
  // The group without its first data packet: one rebuild where the group is kept.
  auto rebuilt_without_first = [&](FecDecoder& d) {
    std::uint64_t rebuilt = 0;
    for (int i = 1; i < 13; ++i) rebuilt += decode(d, i);
    return rebuilt;
  };
  // Tunnels each waiting on the rest of a group fill the budget.
  std::vector<std::unique_ptr<FecDecoder>> waiting;
  for (std::size_t held = 0; held < kKeptShardBudget; held += 9) {
    waiting.push_back(std::make_unique<FecDecoder>(10, 3));
    for (int i = 0; i < 9; ++i) decode(*waiting.back(), i);
  }
  FecDecoder over(10, 3);
  EXPECT_EQ(rebuilt_without_first(over), 0u);
  EXPECT_EQ(over.counters().unkept_groups, 1u);
  // Completing groups and closing tunnels give their shards back.
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (i % 2) waiting[i].reset();
    else decode(*waiting[i], 9);
  }
  FecDecoder after(10, 3);
  EXPECT_EQ(rebuilt_without_first(after), 1u);
  EXPECT_EQ(after.counters().unkept_groups, 0u);
}

}  // namespace
}  // namespace zarvex::transport::kcp
