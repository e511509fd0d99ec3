// Bytes read from a connection and not yet used: a request head and what follows it, a
// response's head and body. Grows without zero-filling; reads append at its end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace quorvane::local_proxy {

class ByteBuffer {
 public:
  std::span<const std::uint8_t> data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  void consume(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  // Gives the memory back while nothing is held (an idle connection keeps none).
  void release() {
    if (!empty()) return;
    bytes_.reset();
    capacity_ = 0;
  }

  // Free room of at least `want` bytes after the data; commit() what was written there.
  std::span<std::uint8_t> room(std::size_t want) {
    if (capacity_ - end_ < want) {
      const std::size_t held = size();
      if (capacity_ - held >= want) {
        std::memmove(bytes_.get(), bytes_.get() + begin_, held);
      } else {
        const std::size_t capacity = std::max(held + want, capacity_ * 2);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (held > 0) std::memcpy(grown.get(), bytes_.get() + begin_, held);
        bytes_ = std::move(grown);
        capacity_ = capacity;
      }
      begin_ = 0;
      end_ = held;
    }
    return {bytes_.get() + end_, want};
  }
  void commit(std::size_t n) { end_ += n; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvane::local_proxy
