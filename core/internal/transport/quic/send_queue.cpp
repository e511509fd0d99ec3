/*
 * Keeps written bytes as copied chunks from push() until an acknowledgement covers them, while
 * sent_ marks how far the engine has got. unsent() lends views into the chunks, valid until
 * acknowledged() or release() drops them, and sent() then moves the mark. Held bytes are counted
 * in bytes_ and the shared budget alike, so both must change together.
 */
#include "core/internal/transport/quic/send_queue.hpp"

#include <algorithm>

namespace zarvex::transport::quic {

SendBudget& SendBudget::process() {
  static SendBudget budget;
  return budget;
}

SendQueue::Room SendQueue::room_for(std::uint64_t unsent, std::size_t held,
                                    std::size_t process_held) {
  if (unsent >= kUnsentCap) return {0, kRoomLowWater};
  const auto room = static_cast<std::size_t>(kUnsentCap - unsent);
  if (process_held < kBudget) return {room, kRoomLowWater};
  // The test of held keeps the subtraction from wrapping. With 6 KiB held the room is 2 KiB, below
  // the 4 KiB a waiting writer needs.
  return {held < kFloor ? std::min(room, kFloor - held) : 0, kFloor / 2};
}

SendQueue::Room SendQueue::room() const {
  if (error_ || fin_queued_) return {kUnsentCap, 0};
  return room_for(end_ - sent_, bytes_, budget_.held());
}

void SendQueue::push(std::span<const std::uint8_t> bytes) {
  chunks_.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), end_});
  end_ += bytes.size();
  bytes_ += bytes.size();
  budget_.hold(bytes.size());
}

std::size_t SendQueue::unsent(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t n = 0;
  for (const auto& c : chunks_) {
    if (n == out.size()) break;
    const std::uint64_t end = c.offset + c.bytes.size();
    if (end <= sent_) continue;
    const std::size_t skip = sent_ > c.offset ? static_cast<std::size_t>(sent_ - c.offset) : 0;
    out[n++] = std::span(c.bytes).subspan(skip);
  }
  return n;
}

void SendQueue::sent(std::uint64_t bytes, bool fin) {
  sent_ += bytes;
  if (fin && sent_ == end_ && !fin_sent_) {
    fin_sent_ = true;
    fin_alone_ = bytes == 0;
  }
}

std::size_t SendQueue::acknowledged(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t acked = offset + length;
  std::size_t freed = 0;
  while (!chunks_.empty() && chunks_.front().offset + chunks_.front().bytes.size() <= acked) {
    freed += chunks_.front().bytes.size();
    chunks_.pop_front();
  }
  bytes_ -= freed;
  budget_.release(freed);
  // An acknowledgement of the data also ends at end_, so a FIN sent alone needs one of length 0.
  if (fin_sent_ && acked == end_ && (length == 0 || !fin_alone_)) fin_acked_ = true;
  return freed;
}

void SendQueue::release() {
  budget_.release(bytes_);
  bytes_ = 0;
  chunks_.clear();
}

}  // namespace zarvex::transport::quic
