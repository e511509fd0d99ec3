// The sending side's policies alone: a writer's room under the process's budget, what stays
// until acknowledged, and when the FIN counts as acknowledged.
#include "core/internal/transport/quic/send_queue.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zarvex::transport::quic {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t kCap = SendQueue::kUnsentCap, kBudget = SendQueue::kBudget,
                      kFloor = SendQueue::kFloor, kLowWater = SendQueue::kRoomLowWater;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 'x') {
  return std::vector<std::uint8_t>(n, v);
}

// room_for() is static and takes plain numbers, so each limit is tried on both sides without
// filling a queue. The unsent cap is checked first, which is why the last case waits for kLowWater
// although the process is over its budget.
TEST(QuicSendBudget, RoomOfASessionUnderTheProcessBudget) {
  struct Case {
    const char* title;
    std::uint64_t unsent;
    std::size_t held;
    std::size_t process_held;
    SendQueue::Room want;
  };
  const Case cases[] = {
      {"idle session, idle process", 0, 0, 0, {kCap, kLowWater}},
      {"unsent bytes take from the cap", 10 * KiB, 10 * KiB, 0, {kCap - 10 * KiB, kLowWater}},
      {"sent bytes awaiting acks do not", 10 * KiB, 1 << 20, 0, {kCap - 10 * KiB, kLowWater}},
      {"the cap reached", kCap, kCap, 0, {0, kLowWater}},
      {"one byte below the budget", 0, 1 << 20, kBudget - 1, {kCap, kLowWater}},
      {"at the budget, holding nothing: the floor", 0, 0, kBudget, {kFloor, kFloor / 2}},
      {"at the budget, the floor less what it holds", 0, 6 * KiB, kBudget, {2 * KiB, kFloor / 2}},
      {"at the budget, holding the floor", 0, kFloor, kBudget, {0, kFloor / 2}},
      {"far past the budget, holding more", 0, 1 << 20, 64 << 20, {0, kFloor / 2}},
      {"the cap reached past the budget", kCap, kCap, kBudget, {0, kLowWater}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto r = SendQueue::room_for(c.unsent, c.held, c.process_held);
    EXPECT_EQ(r.room, c.want.room);
    EXPECT_EQ(r.wait_for, c.want.wait_for);
  }
}

// Only a session's own progress wakes a writer waiting for room. A writer whose bytes are all
// acknowledged must never be sent to wait, whatever the other sessions hold.
TEST(QuicSendBudget, AWriterHoldingNothingNeverWaits) {
  // Steps of 4096 land exactly on kBudget, where the answer changes from 64 KiB of room against 16
  // KiB waited for to 8 KiB against 4 KiB.
  for (std::size_t process = 0; process <= (64u << 20); process += 4096) {
    auto idle = SendQueue::room_for(0, 0, process);
    ASSERT_GT(idle.room, 0u) << "process holds " << process;
    ASSERT_GE(idle.room, idle.wait_for) << "process holds " << process;
  }
}

// The sessions of a process share one budget: one holding much leaves the others the floor,
// and what is acknowledged or released goes back to it.
TEST(QuicSendBudget, SessionsShareTheBudgetAndGiveBackWhatTheyHeld) {
  SendBudget budget;
  SendQueue quiet(budget);
  {
    SendQueue busy(budget);
    // 4 MiB in writes of 64 KiB makes 64 rounds. Each is marked sent, so the unsent cap leaves
    // room and only the budget limits `busy` below.
    for (std::size_t i = 0; i < kBudget / kCap; ++i) {
      busy.push(bytes(kCap));
      busy.sent(kCap, false);
    }
    EXPECT_EQ(budget.held(), kBudget);
    EXPECT_EQ(quiet.room().room, kFloor);
    EXPECT_EQ(busy.room().room, 0u);
    // Freeing the first write takes the total under the budget, so `quiet` goes from the floor
    // back to the full cap.
    EXPECT_EQ(busy.acknowledged(0, kCap), kCap);
    EXPECT_EQ(budget.held(), kBudget - kCap);
    EXPECT_EQ(quiet.room().room, kCap);
  }
  EXPECT_EQ(budget.held(), 0u) << "an ended queue still counts";
  quiet.push(bytes(100));
  // The destructor releases once more; as release() zeroes the queue's own count, the second call
  // gives back nothing and the shared total cannot wrap.
  quiet.release();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(quiet.held(), 0u);
}

TEST(QuicSendQueue, UnsentRunsStartAtTheFirstByteNotSent) {
  SendBudget budget;
  SendQueue q(budget);
  q.push(bytes(100, 'a'));
  q.push(bytes(50, 'b'));
  q.push(bytes(30, 'c'));
  std::array<std::span<const std::uint8_t>, 2> runs;
  ASSERT_EQ(q.unsent(runs), 2u) << "more runs than room for them";
  EXPECT_EQ(runs[0].size(), 100u);

  // 120 bytes cover the first write and 20 of the second, so the runs are the 30 left of 'b' and
  // all 30 of 'c'.
  q.sent(120, false);
  ASSERT_EQ(q.unsent(runs), 2u);
  EXPECT_EQ(runs[0].size(), 30u);
  EXPECT_EQ(runs[0][0], 'b');
  EXPECT_EQ(runs[1].size(), 30u);
  EXPECT_EQ(runs[1][0], 'c');
  EXPECT_EQ(q.room().room, kCap - 60);

  // Acknowledgements free whole writes only.
  EXPECT_EQ(q.acknowledged(0, 99), 0u);
  // The first write ends at 100 and is freed; the second ends at 150, past the acknowledged 120,
  // so it stays whole and 50 + 30 bytes remain held.
  EXPECT_EQ(q.acknowledged(0, 120), 100u);
  EXPECT_EQ(q.held(), 80u);
  EXPECT_EQ(budget.held(), 80u);
  q.sent(60, false);
  EXPECT_EQ(q.unsent(runs), 0u);
  EXPECT_TRUE(q.all_sent());
}

TEST(QuicSendQueue, TheFinIsAcknowledgedWithTheLastBytesOrInAFrameOfItsOwn) {
  struct Case {
    const char* title;
    bool fin_alone;  // sent after the data, in a frame of its own
    std::uint64_t ack_offset, ack_length;
    bool acked;
  };
  const Case cases[] = {
      {"with the last bytes: their ack covers it", false, 0, 100, true},
      {"with the last bytes: an ack short of the end does not", false, 0, 99, false},
      {"alone: the data's ack does not cover it", true, 0, 100, false},
      {"alone: its own ack of length 0 does", true, 100, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SendBudget budget;
    SendQueue q(budget);
    q.push(bytes(100));
    q.queue_fin();
    EXPECT_TRUE(q.fin_unsent());
    if (c.fin_alone) {
      q.sent(100, false);
      // All the data is with the engine, but the queued FIN is not, and Session must not defer
      // acknowledgements while it is still to go.
      EXPECT_FALSE(q.all_sent());
      // No bytes along with the FIN is what marks it as alone, so that the data's acknowledgement,
      // which also ends at 100, does not count for it.
      q.sent(0, true);
    } else {
      q.sent(100, true);
    }
    EXPECT_TRUE(q.all_sent());
    q.acknowledged(c.ack_offset, c.ack_length);
    EXPECT_EQ(q.fin_acked(), c.acked);
  }
}

TEST(QuicSendQueue, AStreamThatTakesNoMoreLetsTheWriterComeAndHearWhy) {
  SendBudget budget;
  SendQueue ended(budget);
  ended.push(bytes(kCap));
  EXPECT_EQ(ended.room().room, 0u);
  ended.queue_fin();
  // A full queue has no room until the FIN is queued; then the wait threshold drops to 0, so
  // Session::wait_room() returns and the next write reports the closed stream.
  EXPECT_EQ(ended.room().wait_for, 0u);
  SendQueue stopped(budget);
  stopped.push(bytes(kCap));
  stopped.fail(Error("stream 0 canceled by remote with error code 3"));
  // This is the condition on which Session::wait_room() lets a writer go, here with the cap still
  // full of unsent bytes.
  EXPECT_GE(stopped.room().room, stopped.room().wait_for);
  EXPECT_GT(stopped.room().room, 0u);
}

}  // namespace
}  // namespace zarvex::transport::quic
