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

// An empty buffer with room for `capacity` bytes. Room is reserved exactly, never by growth,
// which would double it: a tunnel holds hundreds of these.
inline std::vector<std::uint8_t> take_spare(std::size_t capacity) {
  auto& s = datagram::thread_scratch<SpareBuffers>().buffers;
  std::vector<std::uint8_t> buf;
  if (!s.empty()) {
    buf = std::move(s.back());
    s.pop_back();
  }
  if (buf.capacity() < capacity) {
    buf = {};
    buf.reserve(capacity);
  }
  return buf;
}

// Takes the buffer by value, so the caller's is left empty even when the thread keeps no more:
// a buffer given back must never be found still holding its bytes.
inline void give_spare(std::vector<std::uint8_t> buf) {
  auto& s = datagram::thread_scratch<SpareBuffers>().buffers;
  if (s.size() >= kMaxSpareBuffers || buf.capacity() == 0) return;
  buf.clear();
  s.push_back(std::move(buf));
}

}  // namespace zarvex::transport::kcp
