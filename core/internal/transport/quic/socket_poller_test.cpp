// When the socket leaves the reactor to be polled and when it comes back, read by read with
// the time given, the session's part played by the test.
#include "core/internal/transport/quic/socket_poller.hpp"

#include <gtest/gtest.h>

namespace zarvex::transport::quic {
namespace {

using namespace std::chrono_literals;
using Next = SocketPoller::Next;

// Well past zero, where mark_at_ begins, so a fresh poller's first read is already more than a
// pause later and moves the mark.
constexpr Timestamp kStart = 1'000'000'000;
constexpr std::uint64_t KiB = 1024;

// Does what the session does with each answer.
Next drained(SocketPoller& p, Timestamp now, std::uint64_t received, bool may_poll = true,
             bool watching = false) {
  const Next next = p.after_drained(now, received, may_poll, watching);
  // after_drained() leaves polled_ and poll_at_ as they are, so the answer must be carried out
  // here before the next read is judged. For poll_again only the time is renewed, since polled_ is
  // already set.
  if (next == Next::start_polling) p.started();
  if (next == Next::start_polling || next == Next::poll_again) p.schedule(now);
  if (next == Next::stop_polling) p.stopped();
  return next;
}

TEST(QuicSocketPoller, PollsWhileTheStreamStreamsAndNotBefore) {
  // One stream's reads in order: each row is a read that drained the socket.
  struct Row {
    const char* title;
    std::chrono::microseconds at;  // since the start
    std::uint64_t received;        // stream bytes so far
    bool may_poll;
    bool watching;
    Next want;
  };
  const auto enter = SocketPoller::kEnter, stay = SocketPoller::kStay;
  // Row two brings 24575 bytes after 3 ms and moves the mark. Row three brings 24575 more after
  // only 1 ms, so the mark stays, and the one further byte of row four makes 24576, which is
  // kEnter.
  const Row rows[] = {
      {"a short answer stays with the reactor", 0us, 1 * KiB, true, false, Next::watch},
      {"bytes spread over more than a pause do not add up", 3000us, 1 * KiB + enter - 1, true,
       false, Next::watch},
      {"one byte short of the entry within a pause", 4000us, 1 * KiB + 2 * enter - 2, true, false,
       Next::watch},
      {"the entry reached within a pause starts polling", 4500us, 1 * KiB + 2 * enter - 1, true,
       false, Next::start_polling},
      {"a pause that brought the stay keeps polling", 6500us, 1 * KiB + 2 * enter - 1 + stay, true,
       false, Next::poll_again},
      {"a pause that brought less stops it", 8500us, 1 * KiB + 2 * enter - 2 + 2 * stay, true,
       false, Next::stop_polling},
      {"before the handshake is confirmed, or while closing or blocked, never", 9000us,
       1 * KiB + 10 * enter, false, false, Next::watch},
      {"a wait pending on the socket keeps it there", 9500us, 1 * KiB + 20 * enter, true, true,
       Next::watch},
      {"without it, polling starts", 10000us, 1 * KiB + 21 * enter, true, false,
       Next::start_polling},
      {"stream bytes that stop altogether end it", 12000us, 1 * KiB + 21 * enter, true, false,
       Next::stop_polling},
  };
  // One poller serves all rows, so their order matters: each answer rests on the mark left by the
  // rows before. The row with a pending wait moves it too, which is why the next one needs a full
  // kEnter of its own.
  SocketPoller p;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.title);
    EXPECT_EQ(drained(p, after(kStart, r.at), r.received, r.may_poll, r.watching), r.want);
  }
}

TEST(QuicSocketPoller, APollIsDueOncePerPauseAndOnlyWhilePolled) {
  SocketPoller p;
  EXPECT_EQ(p.poll_at(), kNever);
  EXPECT_EQ(p.datagrams_per_read(), SocketPoller::kDatagramsPerWake);
  EXPECT_FALSE(p.take_due(kStart));

  // Puts the mark at 0 bytes and kStart, so kEnter bytes one nanosecond later count as a burst
  // within a pause.
  ASSERT_EQ(drained(p, kStart, 0), Next::watch);
  ASSERT_EQ(drained(p, kStart + 1, SocketPoller::kEnter), Next::start_polling);
  EXPECT_TRUE(p.polled());
  EXPECT_EQ(p.datagrams_per_read(), SocketPoller::kDatagramsPerPoll);
  const Timestamp due = after(kStart + 1, SocketPoller::kPause);
  EXPECT_EQ(p.poll_at(), due);
  EXPECT_FALSE(p.take_due(due - 1));
  // Taking the poll sets poll_at_ to kNever, so nothing is due again until schedule() runs.
  EXPECT_TRUE(p.take_due(due));
  EXPECT_FALSE(p.take_due(due)) << "one poll per pause";
  EXPECT_EQ(p.poll_at(), kNever);

  // The total is still kEnter, so this pause brought 0 bytes, fewer than kStay.
  ASSERT_EQ(drained(p, due, SocketPoller::kEnter), Next::stop_polling);
  EXPECT_FALSE(p.polled());
  EXPECT_EQ(p.poll_at(), kNever);
  EXPECT_EQ(p.datagrams_per_read(), SocketPoller::kDatagramsPerWake);
}

}  // namespace
}  // namespace zarvex::transport::quic
