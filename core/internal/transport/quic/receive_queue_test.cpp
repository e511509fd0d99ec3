// The receiving side's policies with the time given: when a waiting reader is handed what
// arrived, what a drained queue keeps, and when an acknowledgement may wait.
#include "core/internal/transport/quic/receive_queue.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zarvex::transport::quic {
namespace {

using namespace std::chrono_literals;

constexpr Timestamp kStart = 1'000'000'000;  // any time after the clock's zero

std::vector<std::uint8_t> bytes(std::size_t n) {
  return std::vector<std::uint8_t>(n, 'x');
}

std::size_t drain(ReceiveQueue& q) {
  std::vector<std::uint8_t> buf(1 << 20);
  return q.take(buf, false);
}

TEST(QuicReceiveQueue, HandsOverAtOnceUnlessTheStreamStreams) {
  struct Case {
    const char* title;
    std::size_t handed_before;  // the last hand-over (0: none yet)
    std::size_t arrives;
    bool fin;
    std::chrono::nanoseconds since;  // since the last hand-over
    bool handed_now;
  };
  const auto gather = ReceiveQueue::kGather, streaming = ReceiveQueue::kStreaming;
  const Case cases[] = {
      {"a quiet stream's first bytes", 0, 100, false, 0ns, true},
      {"an answer after a short exchange", streaming - 1, 5000, false, 0ns, true},
      {"a piece while streaming waits", streaming, 5000, false, 0ns, false},
      {"... until just before the hold time", 8192, 5000, false, 999'999ns, false},
      {"... and goes when it has passed", 8192, 5000, false, 1ms, true},
      {"a relay buffer's worth goes at once", 8192, gather, false, 0ns, true},
      {"one byte less waits", 8192, gather - 1, false, 0ns, false},
      {"the end of the stream goes at once", 8192, 10, true, 0ns, true},
      {"the end alone goes at once", 8192, 0, true, 0ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ReceiveQueue q;
    if (c.handed_before > 0) {
      // Puts the queue in the state the case needs: one hand-over at kStart, then drained. The
      // size of that hand-over decides what follows: after kStreaming - 1 bytes the next piece
      // goes at once, after kStreaming it waits.
      q.push(bytes(c.handed_before), false);
      ASSERT_TRUE(q.hand_over(kStart));  // the first bytes ever go at once
      ASSERT_EQ(drain(q), c.handed_before);
    }
    q.push(bytes(c.arrives), c.fin);
    const Timestamp now = after(kStart, c.since);
    EXPECT_EQ(q.hand_over(now), c.handed_now);
    if (c.handed_now) {
      // Session's timer takes the earliest of several times, this one among them, so a hold left
      // standing after a hand-over would wake it for nothing.
      EXPECT_EQ(q.hold_until(), kNever);
      EXPECT_FALSE(q.hand_over(now)) << "handed over twice";
    } else {
      // The hold runs from the last hand-over, not from the moment of asking: asked 999'999 ns
      // later, the queue still names kStart + kHold.
      EXPECT_EQ(q.hold_until(), after(kStart, ReceiveQueue::kHold));
    }
  }
}

TEST(QuicReceiveQueue, NothingHeldNothingToHandOver) {
  ReceiveQueue q;
  EXPECT_FALSE(q.hand_over(kStart));
  EXPECT_EQ(q.hold_until(), kNever);
  // Bytes read before a hand-over leave nothing held.
  q.push(bytes(10), false);
  // A reader may take bytes before they are handed over, as Session::read_now() does; a hand-over
  // after that would wake it for an empty queue.
  EXPECT_EQ(drain(q), 10u);
  EXPECT_FALSE(q.hand_over(kStart));
  EXPECT_EQ(q.hold_until(), kNever);
}

// Pieces in and out of any size, the queue compacting as it goes: the bytes come out in
// order, none lost or repeated.
TEST(QuicReceiveQueue, BytesComeOutInOrderWhateverThePieces) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> sent(1 << 20);
  std::iota(sent.begin(), sent.end(), std::uint8_t{0});
  // The counting pattern alone repeats every 256 bytes, so a slip of 256 would still compare
  // equal; the random XOR breaks the repetition.
  for (auto& b : sent) b = static_cast<std::uint8_t>(b ^ rng());
  ReceiveQueue q;
  std::vector<std::uint8_t> got, buf(70000);
  std::size_t in = 0;
  while (got.size() < sent.size()) {
    if (in < sent.size() && rng() % 2) {
      const std::size_t n = std::min<std::size_t>(rng() % 40000, sent.size() - in);
      // The end goes with the piece that reaches the last byte. From then on only the reading
      // branch runs, so nothing is pushed after the end.
      q.push(std::span(sent).subspan(in, n), in + n == sent.size());
      in += n;
    } else {
      // Reads ask for 0 to 69999 bytes while a push brings at most 39999, so some leave bytes
      // behind and others drain the queue, with and without its room kept.
      const std::size_t n = q.take(std::span(buf).first(rng() % buf.size()), rng() % 2);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(q.received(), sent.size());
  EXPECT_TRUE(q.fin());
  EXPECT_TRUE(q.readable());  // the end is still to be read
}

// A thousand quiet tunnels must not each keep their largest burst; a polled stream keeps its
// room for the next poll's burst until it goes quiet.
TEST(QuicReceiveQueue, ADrainedQueueKeepsItsMemoryOnlyWhilePolled) {
  std::vector<std::uint8_t> buf(100000);
  ReceiveQueue q;
  q.push(bytes(100), false);
  EXPECT_GE(q.capacity(), ReceiveQueue::kFirstCapacity);
  q.take(buf, /*keep_room=*/false);
  EXPECT_EQ(q.capacity(), 0u);

  q.push(bytes(50000), false);
  // Of the 50000 bytes 49000 stay, so neither this take() nor the release_if_drained() below may
  // free the memory under them.
  q.take(std::span(buf).first(1000), true);
  EXPECT_GT(q.capacity(), 0u) << "given back before it was drained";
  q.release_if_drained();
  EXPECT_GT(q.capacity(), 0u) << "given back before it was drained";
  // Drained with its room kept, the queue holds the memory until release_if_drained(), which
  // Session calls when it stops polling the socket.
  q.take(buf, true);
  EXPECT_GE(q.capacity(), 50000u);
  q.release_if_drained();
  EXPECT_EQ(q.capacity(), 0u);
}

TEST(QuicReceiveQueue, TheEndComesAfterTheBytesBeforeIt) {
  std::vector<std::uint8_t> buf(4);
  ReceiveQueue q;
  EXPECT_FALSE(q.readable());
  q.push(bytes(6), false);
  // The failure shows in ended() at once, yet the six bytes before it still come out, 4 and then 2
  // through the 4-byte buffer, before a take() gives 0.
  q.fail(Error("stream 0 canceled by remote with error code 1"));
  EXPECT_TRUE(q.ended());
  EXPECT_EQ(q.take(buf, false), 4u);
  EXPECT_EQ(q.take(buf, false), 2u);
  EXPECT_EQ(q.take(buf, false), 0u);
  // The error keeps the empty queue readable; otherwise a reader in Session::wait_readable() would
  // sleep on without hearing of it.
  EXPECT_TRUE(q.readable());
  EXPECT_FALSE(q.fin());
  ASSERT_TRUE(q.error());
  EXPECT_EQ(q.error()->text(), "stream 0 canceled by remote with error code 1");
}

TEST(QuicAckDeferral, WaitsOnlyWhileOnlyReceivingAndForAFewPacketsAtMost) {
  struct Case {
    const char* title;
    std::size_t packets;
    bool credit;
    bool only_receiving;
    bool deferred;
  };
  const auto every = AckDeferral::kEvery;
  const Case cases[] = {
      {"one packet while only receiving", 1, false, true, true},
      {"one packet short of the count", every - 1, false, true, true},
      {"the count reached", every, false, true, false},
      {"the reader's credit is owed", 1, true, true, false},
      {"something else to send", 1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    AckDeferral a;
    for (std::size_t i = 0; i < c.packets; ++i) a.packet_taken();
    if (c.credit) a.credit_given();
    EXPECT_EQ(a.defer(kStart, c.only_receiving), c.deferred);
    // The engine's expiry is only 10 ns ahead, so a standing deferral shows by moving it back to
    // the due time, and without one it comes through unchanged.
    const Timestamp expiry = kStart + 10;
    EXPECT_EQ(a.hold_back(expiry), c.deferred ? after(kStart, AckDeferral::kDelay) : expiry);
  }
}

TEST(QuicAckDeferral, TheDueTimeIsSetByTheFirstDeferralAndClearedByAFlush) {
  AckDeferral a;
  a.packet_taken();
  ASSERT_TRUE(a.defer(kStart, true));
  a.packet_taken();
  ASSERT_TRUE(a.defer(kStart + 500'000, true));
  const Timestamp due = after(kStart, AckDeferral::kDelay);
  // The later of the two times wins: kStart is moved up to the due time, while due + 1 is left
  // alone.
  EXPECT_EQ(a.hold_back(kStart), due) << "a later deferral moved the due time";
  EXPECT_EQ(a.hold_back(due + 1), due + 1) << "the engine's later expiry stands";
  a.flushed();
  EXPECT_EQ(a.hold_back(kStart), kStart);
  a.packet_taken();
  // After the flush a deferral starts a delay of its own, counted from 3 ms past kStart and not
  // from the first one.
  EXPECT_TRUE(a.defer(kStart + 3'000'000, true));
  EXPECT_EQ(a.hold_back(kStart), after(kStart + 3'000'000, AckDeferral::kDelay));
}

}  // namespace
}  // namespace zarvex::transport::quic
