// The receiving side of a QUIC session's stream, without sockets or ngtcp2: the bytes not
// yet read with the rule for handing them to a waiting reader, and the rule for deferring
// acknowledgements while only receiving. Internal to the "quic" transport.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/internal/transport/quic/timestamp.hpp"
#include "core/pkg/result/result.hpp"

namespace zarvex::transport::quic {

// Received stream data not yet read; bounded by the flow-control window, which grows only as
// the application reads.
//
// Bytes that arrived while the reader waits are handed over at once unless the stream is
// streaming; then they are gathered until there is a relay buffer's worth or the hold time
// has passed since the last hand-over: each hand-over costs a write to the local side,
// which on loopback also runs the receiver's side of it.
class ReceiveQueue {
 public:
  // What a waiting reader is handed at once (the relay's buffer), and how long smaller
  // arrivals may wait to be handed over together while the stream streams: the last
  // hand-over was at least kStreaming bytes and less than kHold ago. A request's answer
  // after a quiet spell or a short exchange never waits.
  static constexpr std::size_t kGather = 32 * 1024;
  static constexpr std::size_t kStreaming = 4 * 1024;
  static constexpr std::chrono::nanoseconds kHold = std::chrono::milliseconds(1);
  // A burst's buffer starts at this capacity rather than growing packet by packet.
  static constexpr std::size_t kFirstCapacity = 16 * 1024;

  // Bytes the engine delivered, and whether the stream ends after them; they are held for
  // hand_over().
  void push(std::span<const std::uint8_t> data, bool fin);
  // Copies out what is there (0: nothing). A drained queue gives its memory back unless
  // `keep_room`: then the next burst, expected soon, fills the same room.
  std::size_t take(std::span<std::uint8_t> buf, bool keep_room);
  // After a batch of packets: true when the bytes held since the last hand-over go to the
  // waiting reader now, counted as handed over at `now`.
  bool hand_over(Timestamp now);
  // When held bytes go to the reader at the latest; kNever when none are held.
  Timestamp hold_until() const { return held_ ? after(woken_at_, kHold) : kNever; }
  // Gives back the memory of a drained queue: the stream went quiet.
  void release_if_drained();

  std::size_t buffered() const { return bytes_.size() - head_; }
  std::size_t capacity() const { return bytes_.capacity(); }
  // All stream bytes pushed so far.
  std::uint64_t received() const { return received_; }

  // The end of the stream: its FIN, or an error from the node (it reset its side or the
  // stream closed), which read() gives once the bytes before it are read.
  bool fin() const { return fin_; }
  const std::optional<Error>& error() const { return error_; }
  void fail(Error e) { error_ = std::move(e); }
  bool ended() const { return fin_ || error_; }
  bool readable() const { return buffered() > 0 || ended(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // bytes_ before it are read
  std::uint64_t received_ = 0;
  bool fin_ = false;
  std::optional<Error> error_;
  bool held_ = false;       // bytes came since the last hand-over
  Timestamp woken_at_ = 0;  // the last hand-over
  std::size_t handed_ = 0;  // bytes there at the last hand-over
};

// While only receiving, the acknowledgement goes out with every kEvery-th packet, with the
// reader's credit, or after kDelay: each one sent on loopback also runs the node's receive
// of it in our time.
class AckDeferral {
 public:
  static constexpr std::size_t kEvery = 4;
  static constexpr std::chrono::nanoseconds kDelay = std::chrono::milliseconds(1);

  void packet_taken() { ++owed_; }
  // The reader took bytes: the credit goes with the next flush.
  void credit_given() { credit_owed_ = true; }
  // A flush sent what was owed.
  void flushed() {
    owed_ = 0;
    due_ = kNever;
    credit_owed_ = false;
  }
  // Whether the flush after the packets taken at `now` may wait; `only_receiving`: the
  // handshake is confirmed and nothing else waits to be sent.
  bool defer(Timestamp now, bool only_receiving);
  // The engine's expiry, held back to the deferred acknowledgement's due time.
  Timestamp hold_back(Timestamp expiry) const {
    return due_ == kNever ? expiry : std::max(expiry, due_);
  }

 private:
  std::size_t owed_ = 0;  // packets taken since the last flush
  Timestamp due_ = kNever;
  bool credit_owed_ = false;
};

}  // namespace zarvex::transport::quic
