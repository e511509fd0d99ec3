// Process-wide pool of the ciphered connections' write buffers, so the write path allocates
// nothing per call and a new connection usually reuses a buffer a closed one gave back.
// A buffer holds what the relay writes at once: a connection never needs more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvex::crypto {

inline constexpr std::size_t kWriteBufferSize = 32 * 1024;

class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;

  // Idle buffers above max_idle are freed rather than kept, so a burst of connections does
  // not pin its peak memory for good.
  explicit BufferPool(std::size_t max_idle = 64) : max_idle_(max_idle) {}
  static BufferPool& instance();

  Buffer get();
  void put(Buffer b);
  std::size_t idle() const;

 private:
  mutable std::mutex mu_;
  std::vector<Buffer> idle_;
  std::size_t max_idle_;
};

}  // namespace zarvex::crypto
