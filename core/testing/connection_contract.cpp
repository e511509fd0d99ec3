#include "core/testing/connection_contract.hpp"

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/testing/loopback.hpp"

namespace zarvex::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using stream::Connection;
using stream::ConnectionPtr;
using Bytes = std::vector<std::uint8_t>;

// One test body on an io_context of its own: an operation that never ends fails the test
// instead of holding it until CTest's time-out.
template <typename F>
void run_bounded(F body) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run_for(60s);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "the test body did not end within 60 s";
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// f() after d: moves a deadline or closes while another operation waits.
template <typename F>
asio::awaitable<void> after(Clock::duration d, F f) {
  co_await sleep_for(d);
  f();
}

template <typename T>
bool failed_with(const Result<T>& r, ErrorKind kind) {
  return !r && r.error().is(kind);
}

Bytes pattern(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return v;
}

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

asio::awaitable<ConnectionPtr> dial(EchoPeer& peer) {
  auto c = co_await peer.dial();
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error().text();
    co_return nullptr;
  }
  EXPECT_TRUE((*c)->executor() == co_await asio::this_coro::executor)
      << "the connection lives on the dialling coroutine's executor";
  co_return *c;
}

// body(connection) on a connection of its own to the echo peer.
template <typename F>
void with_connection(EchoPeer& peer, F body) {
  run_bounded([&]() -> asio::awaitable<void> {
    if (auto c = co_await dial(peer)) co_await body(std::move(c));
  });
}

// n bytes through read(); what was read before a failure, which is reported.
asio::awaitable<Bytes> read_n(Connection& c, std::size_t n) {
  Bytes got(n);
  auto r = co_await stream::read_exact(c, got);
  EXPECT_TRUE(r) << "read: " << r.error().text();
  if (!r) got.clear();
  co_return got;
}

// As a relay writes: from a buffer of its own, which the connection may change.
asio::awaitable<bool> write_all_in_place(Connection& c, const Bytes& data) {
  Bytes scratch;
  for (std::size_t off = 0; off < data.size();) {
    std::size_t n = std::min<std::size_t>(data.size() - off, 32768);
    scratch.assign(data.begin() + static_cast<long>(off),
                   data.begin() + static_cast<long>(off + n));
    auto w = co_await c.write_in_place(scratch);
    EXPECT_TRUE(w && *w == n) << "write: " << failure_text(w);
    if (!w) co_return false;
    off += n;
  }
  co_return true;
}

// Reads until the stream fails; the failure must be its end.
asio::awaitable<Bytes> read_to_end(Connection& c) {
  Bytes got, buf(16384);
  for (;;) {
    auto n = co_await c.read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrorKind::eof)) << n.error().text();
      co_return got;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

TEST_P(ConnectionContract, ReadDeadlineEndsAWaitingRead) {
  const Documented doc = GetParam().documented;
  auto peer = GetParam().start_echo();
  with_connection(*peer, [&](ConnectionPtr c) -> asio::awaitable<void> {
    Bytes buf(64);

    // A deadline already past when the read starts, with the echo there to read.
    EXPECT_TRUE(co_await c->write(bytes("ping")));
    co_await sleep_for(100ms);
    EXPECT_TRUE(c->set_read_deadline(Clock::now() - 1s));
    if (!doc.own_timeouts) {
      auto r = co_await timed(c->read(buf));
      EXPECT_TRUE(failed_with(r.result, ErrorKind::timeout) && r.took < 1s)
          << failure_text(r.result);
      if (r.result) co_return;  // the echo is gone
      EXPECT_TRUE(c->set_read_deadline({}));
    }
    EXPECT_EQ(co_await read_n(*c, 4), bytes("ping"));
    if (!doc.own_timeouts) {
      // One set ahead holds for a read that then waits.
      EXPECT_TRUE(c->set_read_deadline(Clock::now() + 200ms));
      auto r = co_await timed(c->read(buf));
      EXPECT_TRUE(timed_out_at(r, 200ms)) << failure_text(r.result);
      EXPECT_TRUE(c->set_read_deadline({}));
    }

    // A deadline set while the read waits reaches it.
    auto r = co_await (timed(c->read(buf)) &&
                       after(100ms, [&] { (void)c->set_read_deadline(Clock::now() + 100ms); }));
    EXPECT_TRUE(timed_out_at(r, 200ms)) << failure_text(r.result);

    EXPECT_TRUE(c->set_read_deadline({}));
    EXPECT_TRUE(co_await c->write(bytes("pong")));
    if (doc.reads_end_at_timeout) {
      auto again = co_await c->read(buf);
      EXPECT_TRUE(failed_with(again, ErrorKind::timeout)) << failure_text(again);
    } else {
      EXPECT_EQ(co_await read_n(*c, 4), bytes("pong"));
    }
    c->close();
  });
}

// Nothing of the echo is read: the peer's writes stall, then its reads, then ours. The write
// that waits ends at a deadline moved while it waits, or at close().
TEST_P(ConnectionContract, AWaitingWriteEndsAtItsDeadlineOrAtClose) {
  const Documented doc = GetParam().documented;
  auto peer = GetParam().start_echo();
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "deadline");
    with_connection(*peer, [&](ConnectionPtr c) -> asio::awaitable<void> {
      const Bytes chunk = pattern(256 << 10);
      if (!by_close) {
        // A deadline already past when the write starts.
        EXPECT_TRUE(c->set_deadline(Clock::now() - 1s));
        auto w = co_await timed(c->write(chunk));
        if (doc.own_timeouts) {
          EXPECT_TRUE(w.result) << failure_text(w.result);
        } else {
          EXPECT_TRUE(failed_with(w.result, ErrorKind::timeout) && w.took < 1s)
              << failure_text(w.result);
        }
        EXPECT_TRUE(c->set_deadline({}));
      }
      bool ended = false;
      for (int i = 0; i < 1024 && !ended; ++i) {  // at most 256 MB
        bool written = false;
        auto write = [&]() -> asio::awaitable<Timed<std::size_t>> {
          auto w = co_await timed(c->write(chunk));
          written = true;
          co_return w;
        };
        // Only once the write has waited: a deadline set before it starts would be replaced
        // by the write's own time-out on some transports.
        auto end_if_waiting = [&]() -> asio::awaitable<void> {
          const auto start = Clock::now();
          while (!written) {
            if (Clock::now() - start >= 300ms) {
              if (by_close) {
                c->close();
              } else {
                (void)c->set_write_deadline(Clock::now());
              }
              co_return;
            }
            co_await sleep_for(10ms);
          }
        };
        auto w = co_await (write() && end_if_waiting());
        if (w.result) continue;
        ended = true;
        if (by_close) {
          EXPECT_TRUE(failed_with(w.result, ErrorKind::closed) && w.took < 2s)
              << "write " << i << ": " << failure_text(w.result);
        } else {
          EXPECT_TRUE(timed_out_at(w, 300ms)) << "write " << i << ": " << failure_text(w.result);
        }
      }
      EXPECT_TRUE(ended) << "no write ever waited";
      c->close();
    });
  }
}

TEST_P(ConnectionContract, ReadinessHandsOverWhatArrivedWithoutWaiting) {
  const Documented doc = GetParam().documented;
  auto peer = GetParam().start_echo();
  with_connection(*peer, [&](ConnectionPtr c) -> asio::awaitable<void> {
    EXPECT_EQ(c->can_read_now(), doc.readiness);
    if (c->can_read_now() != doc.readiness) co_return;
    Bytes buf(1000);
    const Bytes message = pattern(3000);
    if (!doc.readiness) {
      // The defaults: nothing taken without waiting, no wait, and read() serves.
      EXPECT_TRUE(failed_with(c->read_now(buf), ErrorKind::invalid));
      auto w = co_await timed(c->wait_readable());
      EXPECT_TRUE(w.result && w.took < 1s);
      EXPECT_TRUE(co_await c->write(message));
      EXPECT_EQ(co_await read_n(*c, message.size()), message);
      c->close();
      co_return;
    }

    auto start = Clock::now();
    auto none = c->read_now(buf);
    EXPECT_TRUE(none && *none == 0) << failure_text(none);
    EXPECT_LT(Clock::now() - start, 500ms) << "read_now waited";

    EXPECT_TRUE(co_await c->write(message));
    Bytes got;
    for (int turns = 0; got.size() < message.size() && turns < 1000; ++turns) {
      auto ready = co_await c->wait_readable();
      EXPECT_TRUE(ready) << failure_text(ready);
      if (!ready) break;
      start = Clock::now();
      auto n = c->read_now(buf);
      EXPECT_LT(Clock::now() - start, 500ms) << "read_now waited";
      EXPECT_TRUE(n) << failure_text(n);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(got, message);
    auto rest = c->read_now(buf);
    EXPECT_TRUE(rest && *rest == 0) << failure_text(rest);

    // The wait is under the read deadline, moved while it waits too.
    auto w = co_await (timed(c->wait_readable()) &&
                       after(100ms, [&] { (void)c->set_read_deadline(Clock::now() + 100ms); }));
    EXPECT_TRUE(timed_out_at(w, 200ms)) << failure_text(w.result);
    c->close();
  });
}

TEST_P(ConnectionContract, WriteRoomClosesWhileThePeerStallsAndOpensWhenItReads) {
  const Documented doc = GetParam().documented;
  auto peer = GetParam().start_echo();
  with_connection(*peer, [&](ConnectionPtr c) -> asio::awaitable<void> {
    if (!doc.bounded_write_room) {
      // The defaults: unbounded, and no wait.
      EXPECT_EQ(c->write_room(), SIZE_MAX);
      auto w = co_await timed(c->wait_write_room());
      EXPECT_TRUE(w.result && w.took < 1s);
      EXPECT_TRUE(co_await c->write(pattern(65536)));
      EXPECT_EQ(c->write_room(), SIZE_MAX);
      c->close();
      co_return;
    }

    EXPECT_NE(c->write_room(), SIZE_MAX);
    if (c->write_room() == SIZE_MAX) co_return;
    // Only what the room takes, and nothing of the echo read, until a wait for room sees it
    // stay shut: room that comes back meanwhile (acknowledgements of what went before) only
    // means the peer has not stalled yet.
    const Bytes data = pattern(64 << 20);
    std::size_t sent = 0;
    bool shut = false;
    while (!shut && sent < data.size()) {
      EXPECT_TRUE(c->set_write_deadline({}));
      while (std::size_t room = c->write_room()) {
        std::size_t n = std::min({room, std::size_t{65536}, data.size() - sent});
        auto w = co_await timed(c->write(std::span(data).subspan(sent, n)));
        EXPECT_TRUE(w.result && w.took < 1s) << "a write the room takes does not wait";
        if (!w.result) co_return;
        sent += n;
        if (sent == data.size()) break;
      }
      // The wait is under the write deadline, moved while it waits too.
      auto w = co_await (timed(c->wait_write_room()) &&
                         after(50ms, [&] { (void)c->set_write_deadline(Clock::now() + 100ms); }));
      if (w.result) continue;
      EXPECT_TRUE(timed_out_at(w, 150ms)) << failure_text(w.result);
      shut = true;
    }
    EXPECT_TRUE(shut) << "the room never stayed shut";

    EXPECT_TRUE(c->set_write_deadline({}));
    auto [room, echoed] = co_await (c->wait_write_room() && read_n(*c, sent));
    EXPECT_TRUE(room) << failure_text(room);
    EXPECT_GT(c->write_room(), 0u);
    EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), data.begin()) && echoed.size() == sent);
    c->close();
  });
}

TEST_P(ConnectionContract, CloseCutsAWaitingReadShort) {
  const Documented doc = GetParam().documented;
  auto peer = GetParam().start_echo();
  struct Row {
    const char* title;
    bool waits_readable;  // else a read waits
    bool from_thread;     // else close() runs on the connection's executor
  } rows[] = {
      {"read, closed on its executor", false, false},
      {"read, closed from another thread", false, true},
      {"wait_readable, closed on its executor", true, false},
  };
  for (const auto& row : rows) {
    if (row.waits_readable && !doc.readiness) continue;
    SCOPED_TRACE(row.title);
    with_connection(*peer, [&](ConnectionPtr c) -> asio::awaitable<void> {
      Bytes buf(64);
      auto close = [&] {
        if (!row.from_thread) return c->close();
        std::thread([c] { c->close(); }).join();
      };
      if (row.waits_readable) {
        auto w = co_await (timed(c->wait_readable()) && after(100ms, close));
        EXPECT_LT(w.took, 2s);
        // The wait ends at the close, or the read it hands over to reports it.
        if (w.result) {
          EXPECT_TRUE(failed_with(c->read_now(buf), ErrorKind::closed));
        } else {
          EXPECT_TRUE(w.result.error().is(ErrorKind::closed)) << failure_text(w.result);
        }
      } else {
        auto r = co_await (timed(c->read(buf)) && after(100ms, close));
        EXPECT_TRUE(failed_with(r.result, ErrorKind::closed) && r.took < 2s)
            << failure_text(r.result);
      }
      c->close();  // idempotent
      // Nothing waits on a closed connection: a relay waiting for bytes or room hears of it.
      auto ready = co_await timed(c->wait_readable());
      EXPECT_LT(ready.took, 1s);
      auto room = co_await timed(c->wait_write_room());
      EXPECT_LT(room.took, 1s);
      EXPECT_GT(c->write_room(), 0u);
      auto read = co_await c->read(buf);
      EXPECT_TRUE(failed_with(read, ErrorKind::closed)) << failure_text(read);
      auto write = co_await c->write(bytes("late"));
      EXPECT_TRUE(failed_with(write, ErrorKind::closed)) << failure_text(write);
      if (doc.readiness) {
        EXPECT_TRUE(failed_with(c->read_now(buf), ErrorKind::closed));
      }
    });
  }
}

// Written and read at once, as a relay runs its two directions.
TEST_P(ConnectionContract, CloseWriteEndsOurSideAndTheEchoStillComes) {
  const Documented doc = GetParam().documented;
  auto peer = GetParam().start_echo();
  with_connection(*peer, [&](ConnectionPtr c) -> asio::awaitable<void> {
    const Bytes data = pattern(300000);
    if (doc.half_close) {
      // The peer sees our end after the data, and ends its side after the echo.
      auto writer = [&]() -> asio::awaitable<void> {
        if (!co_await write_all_in_place(*c, data)) co_return;
        auto end = co_await c->close_write();
        EXPECT_TRUE(end) << failure_text(end);
      };
      auto echoed = co_await (read_to_end(*c) && writer());
      EXPECT_EQ(echoed.size(), data.size());
      EXPECT_TRUE(echoed == data);
    } else {
      // The default does nothing: the stream carries on both ways.
      auto writer = [&]() -> asio::awaitable<void> {
        if (!co_await write_all_in_place(*c, data)) co_return;
        auto end = co_await c->close_write();
        EXPECT_TRUE(end) << failure_text(end);
        EXPECT_TRUE(co_await c->write(bytes("more")));
      };
      auto echoed = co_await (read_n(*c, data.size() + 4) && writer());
      Bytes want = data;
      want.insert(want.end(), {'m', 'o', 'r', 'e'});
      EXPECT_TRUE(echoed == want);
    }
    c->close();
  });
}

}  // namespace
}  // namespace zarvex::testing
