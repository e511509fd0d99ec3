// Deadlines as a connection's reads see them, on a real socket pair: the timer sleeps through
// deadlines that move on, and is brought forward only when one moves earlier.
#include "core/pkg/stream/deadline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/pkg/stream/testing/socket_pair.hpp"
#include "core/testing/loopback.hpp"

namespace zarvex::stream {
namespace {

using namespace std::chrono_literals;
using zarvex::testing::connected_pair;
using zarvex::testing::failure_text;
using zarvex::testing::run_coro;
using zarvex::testing::SocketPair;

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Step {
  Clock::duration after;  // from the read's start
  Clock::duration deadline;  // from the read's start; zero: none
};

struct Outcome {
  bool timed_out = false;
  Clock::duration took{};
};

// Starts a read under `first` (from now), applies the moves while it waits, and gives how it
// ended; `data_at` sends one byte then, if set.
Outcome read_with_moves(Clock::duration first, std::vector<Step> moves,
                        std::optional<Clock::duration> data_at = std::nullopt) {
  Outcome out;
  run_coro([&]() -> asio::awaitable<void> {
    // Shared with the mover, which may outlive this read when it ends early.
    auto p = std::make_shared<SocketPair>(co_await connected_pair());
    const auto start = Clock::now();
    auto at = [start](Clock::duration d) { return d == Clock::duration{} ? TimePoint{} : start + d; };
    p->conn->set_read_deadline(at(first));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [p, at, start, moves, data_at]() -> asio::awaitable<void> {
      for (const auto& m : moves) {
        co_await sleep_for(start + m.after - Clock::now());
        p->conn->set_read_deadline(at(m.deadline));
      }
      if (data_at) {
        co_await sleep_for(start + *data_at - Clock::now());
        std::uint8_t b = 7;
        co_await asio::async_write(p->peer, asio::buffer(&b, 1),
                                   asio::as_tuple(asio::use_awaitable));
      }
    }, asio::detached);
    std::uint8_t buf[16];
    auto r = co_await p->conn->read(buf);
    out.took = Clock::now() - start;
    out.timed_out = !r && r.error().is(ErrorKind::timeout);
    p->conn->close();
  });
  return out;
}

bool near(Clock::duration got, Clock::duration want) {
  return got >= want - 10ms && got < want + 150ms;
}

TEST(Deadline, MovesReachAWaitingRead) {
  struct Row {
    const char* title;
    Clock::duration first;
    std::vector<Step> moves;
    Clock::duration fails_at;
  };
  const Row rows[] = {
      {"as set", 150ms, {}, 150ms},
      {"moved later while the timer sleeps", 100ms, {{50ms, 400ms}}, 400ms},
      {"moved later twice", 100ms, {{50ms, 200ms}, {150ms, 350ms}}, 350ms},
      {"moved earlier: the timer is brought forward", 5s, {{50ms, 200ms}}, 200ms},
      {"moved into the past", 5s, {{100ms, 50ms}}, 100ms},
      {"cleared, then set again", 100ms, {{50ms, 0ms}, {250ms, 300ms}}, 300ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto out = read_with_moves(row.first, row.moves);
    EXPECT_TRUE(out.timed_out);
    EXPECT_TRUE(near(out.took, row.fails_at))
        << std::chrono::duration_cast<std::chrono::milliseconds>(out.took).count() << " ms";
  }
}

TEST(Deadline, ClearedOrPassedDeadlineLetsTheReadFinish) {
  // The timer armed for 100 ms still wakes then; nothing is cut short.
  auto cleared = read_with_moves(100ms, {{50ms, 0ms}}, 250ms);
  EXPECT_FALSE(cleared.timed_out);
  EXPECT_TRUE(near(cleared.took, 250ms));
  auto later = read_with_moves(100ms, {{50ms, 1s}}, 250ms);
  EXPECT_FALSE(later.timed_out);
}

TEST(Deadline, ReadsThatKeepMovingItForwardNeverTimeOut) {
  // As the transports do: each read sets now + 100 ms; data comes every 40 ms for half a
  // second, well past the first deadline the timer was armed for.
  int reads = 0;
  bool failed = false;
  run_coro([&]() -> asio::awaitable<void> {
    // Shared with the sender, which may outlive this frame when a read fails early.
    auto p = std::make_shared<SocketPair>(co_await connected_pair());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [p]() -> asio::awaitable<void> {
      for (int i = 0; i < 12; ++i) {
        co_await sleep_for(40ms);
        std::uint8_t b = 1;
        co_await asio::async_write(p->peer, asio::buffer(&b, 1),
                                   asio::as_tuple(asio::use_awaitable));
      }
    }, asio::detached);
    std::uint8_t buf[16];
    while (reads < 12) {
      p->conn->set_read_deadline(Clock::now() + 100ms);
      auto r = co_await p->conn->read(buf);
      if (!r) {
        failed = true;
        break;
      }
      reads += static_cast<int>(*r);
    }
    // And the deadline still holds once the data stops.
    p->conn->set_read_deadline(Clock::now() + 100ms);
    auto quiet = co_await p->conn->read(buf);
    EXPECT_TRUE(!quiet && quiet.error().is(ErrorKind::timeout));
    p->conn->close();
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(reads, 12);
}

// Writes that the socket takes at once skip the scheduler; they must still arrive whole and
// in order when one overflows the socket's buffer, let the thread's other work run, and fail
// under a deadline already past.
TEST(SocketWrite, ImmediateWritesStayOrderedFairAndUnderTheDeadline) {
  run_coro([&]() -> asio::awaitable<void> {
    auto p = co_await connected_pair();
    auto ex = co_await asio::this_coro::executor;
    // 200 small writes, then one far larger than the socket buffers, read back at the peer.
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 200; ++i) sent.push_back(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> big(8 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    sent.insert(sent.end(), big.begin(), big.end());
    std::vector<std::uint8_t> got;
    bool other_ran = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { other_ran = true; co_return; },
                   asio::detached);
    bool reader_done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(1 << 16);
      while (got.size() < sent.size()) {
        auto [ec, n] = co_await p.peer.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      reader_done = true;
    }, asio::detached);
    bool ran_during_small_writes = false;
    for (int i = 0; i < 200; ++i) {
      auto w = co_await p.conn->write(std::span<const std::uint8_t>(&sent[i], 1));
      EXPECT_TRUE(w && *w == 1);
      ran_during_small_writes = ran_during_small_writes || other_ran;
    }
    EXPECT_TRUE(ran_during_small_writes);
    auto w = co_await p.conn->write(big);
    EXPECT_TRUE(w && *w == big.size()) << failure_text(w);
    while (!reader_done) co_await sleep_for(1ms);
    EXPECT_TRUE(got == sent);

    p.conn->set_write_deadline(Clock::now() - 1ms);
    std::uint8_t b = 1;
    auto late = co_await p.conn->write(std::span<const std::uint8_t>(&b, 1));
    EXPECT_TRUE(!late && late.error().is(ErrorKind::timeout)) << failure_text(late);
    p.conn->close();
  });
}

}  // namespace
}  // namespace zarvex::stream
