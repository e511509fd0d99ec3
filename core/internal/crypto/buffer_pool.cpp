/*
 * Lends write buffers of one fixed size and keeps returned ones for reuse, guarded by a mutex.
 */
#include "core/internal/crypto/buffer_pool.hpp"

namespace zarvex::crypto {

BufferPool& BufferPool::instance() {
  static BufferPool* pool = new BufferPool();  // never destroyed: used until _exit
  return *pool;
}

BufferPool::Buffer BufferPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  // Allocates outside the lock; the contents are uninitialised.
  return std::make_unique_for_overwrite<std::uint8_t[]>(kWriteBufferSize);
}

void BufferPool::put(Buffer b) {
  if (!b) return;
  std::lock_guard lock(mu_);
  // Beyond the limit b is freed on return.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(b));
}

std::size_t BufferPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace zarvex::crypto
