// Cleared byte buffers of retired segments and FEC shards, kept per thread for the next ones.
// A bulk transfer would otherwise allocate and free one a datagram; kept per connection
// instead, every tunnel would hold its high-water mark of them for as long as it stays open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/internal/transport/datagram.hpp"

namespace zarvex::transport::kcp {

// A thread's whole share: enough for a window's worth of churn between handlers, about
// 350 KB at most.
inline constexpr std::size_t kMaxSpareBuffers = 256;

struct SpareBuffers {
  std::vector<std::vector<std::uint8_t>> buffers;
};

inline std::vector<std::uint8_t> take_spare() {
  auto& s = datagram::thread_scratch<SpareBuffers>().buffers;
  if (s.empty()) return {};
  auto buf = std::move(s.back());
  s.pop_back();
  return buf;
}

inline void give_spare(std::vector<std::uint8_t>&& buf) {
  auto& s = datagram::thread_scratch<SpareBuffers>().buffers;
  if (s.size() >= kMaxSpareBuffers || buf.capacity() == 0) return;
  buf.clear();
  s.push_back(std::move(buf));
}

}  // namespace zarvex::transport::kcp
