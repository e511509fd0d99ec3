#include "core/internal/transport/quic/receive_queue.hpp"

#include <algorithm>
#include <cstring>

namespace zarvex::transport::quic {

void ReceiveQueue::push(std::span<const std::uint8_t> data, bool fin) {
  if (head_ > 0 && head_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (bytes_.capacity() == 0) bytes_.reserve(std::max(kFirstCapacity, data.size()));
  received_ += data.size();
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  if (fin) fin_ = true;
  held_ = true;
}

std::size_t ReceiveQueue::take(std::span<std::uint8_t> buf, bool keep_room) {
  const std::size_t n = std::min(buf.size(), buffered());
  if (n == 0) return 0;
  std::memcpy(buf.data(), bytes_.data() + head_, n);
  head_ += n;
  if (head_ == bytes_.size()) {
    // A drained burst gives its memory back: a thousand quiet tunnels would otherwise each
    // keep the largest burst they ever buffered. While the stream streams the next poll
    // brings as much again, and growing the buffer anew each time cost a copy of every
    // byte; it is given back when the stream goes quiet.
    if (keep_room)
      bytes_.clear();
    else
      std::vector<std::uint8_t>().swap(bytes_);
    head_ = 0;
    held_ = false;  // taken without a hand-over
  }
  return n;
}

bool ReceiveQueue::hand_over(Timestamp now) {
  if (!held_) return false;
  if (buffered() < kGather && !fin_ && handed_ >= kStreaming && now < after(woken_at_, kHold))
    return false;
  handed_ = buffered();
  held_ = false;
  woken_at_ = now;
  return true;
}

void ReceiveQueue::release_if_drained() {
  if (head_ != bytes_.size()) return;
  std::vector<std::uint8_t>().swap(bytes_);
  head_ = 0;
}

bool AckDeferral::defer(Timestamp now, bool only_receiving) {
  if (credit_owed_ || owed_ >= kEvery || !only_receiving) return false;
  if (due_ == kNever) due_ = after(now, kDelay);
  return true;
}

}  // namespace zarvex::transport::quic
