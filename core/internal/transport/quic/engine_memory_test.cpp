#include "core/internal/transport/quic/engine_memory.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace zarvex::transport::quic {
namespace {

bool all_zero(const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Zeroed blocks read zero whether fresh, reused after being dirtied, or reused after their
// pages were given back; sizes cover the heap, the region and blocks past the region.
TEST(EngineArena, ZeroedBlocksAreZeroEveryWay) {
  for (std::size_t size : {1u, 100u, 4080u, 4081u, 8216u, 11288u, 300000u}) {
    SCOPED_TRACE(size);
    EngineArena arena;
    const ngtcp2_mem* mem = arena.mem();
    void* a = mem->calloc(1, size, mem->user_data);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(all_zero(a, size));
    std::memset(a, 0xab, size);
    mem->free(a, mem->user_data);
    void* b = mem->calloc(size, 1, mem->user_data);
    EXPECT_TRUE(all_zero(b, size));
    std::memset(b, 0xcd, size);
    mem->free(b, mem->user_data);
    arena.trim();
    void* c = mem->calloc(1, size, mem->user_data);
    EXPECT_TRUE(all_zero(c, size));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 16, 0u);
    mem->free(c, mem->user_data);
  }
}

// A region handed on to the next connection still holds the last one's bytes.
TEST(EngineArena, NextConnectionsZeroedBlocksAreZero) {
  for (int round = 0; round < 3; ++round) {
    EngineArena arena;
    const ngtcp2_mem* mem = arena.mem();
    void* a = mem->calloc(1, 9000, mem->user_data);
    ASSERT_TRUE(all_zero(a, 9000));
    void* b = mem->calloc(3, 5000, mem->user_data);
    ASSERT_TRUE(all_zero(b, 15000));
    std::memset(a, 0xee, 9000);
    std::memset(b, 0xee, 15000);
    mem->free(a, mem->user_data);
    mem->free(b, mem->user_data);
  }
}

// Blocks keep their bytes apart, live blocks survive a trim, and growing or shrinking a
// block across the heap, the region and its own mapping keeps what it held.
TEST(EngineArena, BlocksKeepTheirBytes) {
  EngineArena arena;
  const ngtcp2_mem* mem = arena.mem();
  std::vector<std::pair<std::uint8_t*, std::size_t>> live;
  for (std::size_t i = 0; i < 800; ++i) {  // past the reserved region
    std::size_t size = (i % 7) * 3000 + 24;
    auto* p = static_cast<std::uint8_t*>(mem->malloc(size, mem->user_data));
    ASSERT_NE(p, nullptr);
    std::memset(p, static_cast<int>(i), size);
    live.emplace_back(p, size);
    if (i % 3 == 0) {  // free some, so later ones reuse them
      mem->free(live.front().first, mem->user_data);
      live.erase(live.begin());
    }
  }
  arena.trim();
  for (auto& [p, size] : live) {
    const std::size_t grown = size * 2 + 5000;
    auto* q = static_cast<std::uint8_t*>(mem->realloc(p, grown, mem->user_data));
    ASSERT_NE(q, nullptr);
    const std::uint8_t fill = q[0];
    for (std::size_t k = 0; k < size; ++k) ASSERT_EQ(q[k], fill);
    std::memset(q + size, fill, grown - size);
    auto* r = static_cast<std::uint8_t*>(mem->realloc(q, 16, mem->user_data));
    ASSERT_NE(r, nullptr);
    for (std::size_t k = 0; k < 16; ++k) ASSERT_EQ(r[k], fill);
    p = r;
  }
  for (auto& [p, size] : live) mem->free(p, mem->user_data);
  EXPECT_EQ(mem->malloc(SIZE_MAX - 8, mem->user_data), nullptr);
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->user_data), nullptr);
}

}  // namespace
}  // namespace zarvex::transport::quic
