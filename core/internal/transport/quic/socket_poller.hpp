// When a QUIC session's socket is read: on the reactor's word, or on a timer every pause
// while stream data streams in. The choice only; the session moves the socket. Internal to
// the "quic" transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/internal/transport/quic/timestamp.hpp"

namespace zarvex::transport::quic {

// While stream data streams in, the socket leaves the reactor and is read every kPause:
// registered, each datagram the node sends would wake the thread (a few per wake-up on
// loopback), where a pause gathers a whole burst for one receive and one acknowledgement.
// It starts once kEnter bytes came within a pause and ends at the first pause that brought
// fewer than kStay, so a short answer never waits for a pause.
class SocketPoller {
 public:
  static constexpr std::chrono::nanoseconds kPause = std::chrono::milliseconds(2);
  static constexpr std::uint64_t kEnter = 24 * 1024;
  static constexpr std::uint64_t kStay = 4 * 1024;
  // Datagrams taken per wake-up before the timer and the reader get a turn; a poll takes
  // what a pause gathered at once, for one acknowledgement.
  static constexpr std::size_t kDatagramsPerWake = 64;
  static constexpr std::size_t kDatagramsPerPoll = 256;

  enum class Next {
    watch,          // (stay) with the reactor
    start_polling,  // leave the reactor, then poll after a pause
    poll_again,     // after another pause
    stop_polling,   // back to the reactor
  };
  // After a read that drained the socket at `now`, with `received` stream bytes so far.
  // `may_poll`: the handshake is confirmed, the session is not closing and no send waits for
  // the socket. `watching`: a wait on the registered socket is pending, so it stays there.
  Next after_drained(Timestamp now, std::uint64_t received, bool may_poll, bool watching);

  // What the session did: the socket left the reactor, the next poll is a pause after
  // `now`, the socket is back with the reactor.
  void started() { polled_ = true; }
  void schedule(Timestamp now) { poll_at_ = after(now, kPause); }
  void stopped() {
    polled_ = false;
    poll_at_ = kNever;
  }
  // True, once, when the scheduled poll is due.
  bool take_due(Timestamp now) {
    if (!polled_ || now < poll_at_) return false;
    poll_at_ = kNever;
    return true;
  }

  bool polled() const { return polled_; }
  // The scheduled poll; kNever when none is.
  Timestamp poll_at() const { return poll_at_; }
  std::size_t datagrams_per_read() const { return polled_ ? kDatagramsPerPoll : kDatagramsPerWake; }

 private:
  bool polled_ = false;
  Timestamp poll_at_ = kNever;
  // Whether the socket stays polled goes by the stream bytes since mark_ (counted at mark_at_).
  std::uint64_t mark_ = 0;
  Timestamp mark_at_ = 0;
};

}  // namespace zarvex::transport::quic
