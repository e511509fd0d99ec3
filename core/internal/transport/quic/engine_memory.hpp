// Memory for one ngtcp2 connection. Internal to the "quic" transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace zarvex::transport::quic {

// ngtcp2 takes its pools (streams, frames, sent packets, key-list nodes) in blocks of
// several KiB sized for many objects, keeps them until the connection ends, and often
// writes only the first of them. From the heap such a block is resident whole once the heap
// has been written over. Here the blocks of a page or more start on a page of a region the
// connection reserves, so only the pages ngtcp2 writes to take memory: one mapping per
// connection, not one per block (that cost milliseconds on every fresh connection), handed
// on to a later connection or given back when the connection ends. Smaller blocks come and
// go with the packets and are best shared through the heap.
//
// An arena is not thread-safe: one connection's calls into ngtcp2 run one at a time, and so
// do its allocations.
class EngineArena {
 public:
  EngineArena();
  ~EngineArena();
  EngineArena(const EngineArena&) = delete;
  EngineArena& operator=(const EngineArena&) = delete;

  // What the connection is created with; lives as long as the arena.
  const ngtcp2_mem* mem() const { return &mem_; }

  void* allocate(std::size_t size);
  void* allocate_zeroed(std::size_t n, std::size_t size);
  void* reallocate(void* ptr, std::size_t size);
  void release(void* ptr);

  // Gives the pages of the blocks freed so far back to the system. Worth once, when the
  // handshake's state has gone: the pools of its packet spaces are free then.
  void trim();

  // Arenas alive in the process now.
  static std::size_t live();
  // Regions kept for later connections; with no more connections than this open, their
  // pages are worth more kept than given back.
  static constexpr std::size_t kKept = 16;

 private:
  struct Free {
    std::uint8_t* at;
    std::size_t bytes;
    bool zero;  // its pages were given back
  };

  void* take(std::size_t total, bool& zero);

  ngtcp2_mem mem_;
  std::uint8_t* base_ = nullptr;
  std::size_t used_ = 0;
  std::size_t dirty_to_ = 0;  // the region may hold old bytes below this
  std::vector<Free> free_;
};

}  // namespace zarvex::transport::quic
