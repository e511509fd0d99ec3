// The pass of one body and the relay's idle limit, on real socket pairs: spliced between bare
// sockets, copied through buffers otherwise. The relay's ends and half-closes are shown through
// the SOCKS5 handler's tests, which use it the way the core does.
#include "core/pkg/stream/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "core/pkg/stream/testing/socket_pair.hpp"
#include "core/testing/loopback.hpp"

// GCC 12 pairs the coroutine frames' class-specific operator delete with the wrong new in
// some frames and warns (GCC bug 109224); the frames are allocated and freed by Asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvex::stream {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using zarvex::testing::connected_pair;
using zarvex::testing::run_coro;
using zarvex::testing::SocketPair;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) >> 5);
  return s;
}

asio::awaitable<std::string> read_exactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] =
      co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

TEST(Pass, MovesExactlyItsCountAndLeavesTheRest) {
  for (bool bare : {true, false}) {
    SCOPED_TRACE(bare ? "spliced" : "copied");
    run_coro([&]() -> asio::awaitable<void> {
      auto a = co_await connected_pair(bare);  // a.peer writes into a.conn
      auto b = co_await connected_pair(bare);  // b.conn writes out to b.peer
      const std::string body = pattern(3 << 20), next = "NEXT";
      const std::string sent = body + next;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, asio::async_write(a.peer, asio::buffer(sent), asio::use_awaitable),
                     asio::detached);
      // Both at once: the reader drains b while the pass fills it.
      auto reading = asio::co_spawn(ex, read_exactly(b.peer, body.size()), asio::use_awaitable);
      auto passed = co_await pass(*a.conn, *b.conn, body.size());
      EXPECT_FALSE(passed.error) << passed.error->text();
      EXPECT_EQ(passed.moved, body.size());
      EXPECT_TRUE(co_await std::move(reading) == body);
      std::uint8_t rest[8];
      auto n = co_await a.conn->read(rest);
      EXPECT_EQ(n ? std::string(rest, rest + *n) : n.error().text(), next);

      // To the end: the source's end is no error. Short of a count, it is one.
      co_await asio::async_write(a.peer, asio::buffer(next), asio::use_awaitable);
      a.peer.shutdown(tcp::socket::shutdown_send);
      auto to_end = co_await pass(*a.conn, *b.conn, kToEnd);
      EXPECT_FALSE(to_end.error);
      EXPECT_EQ(to_end.moved, next.size());
      EXPECT_EQ(co_await read_exactly(b.peer, next.size()), next);
      auto short_of = co_await pass(*a.conn, *b.conn, 10);
      EXPECT_TRUE(short_of.error && short_of.error->is(ErrorKind::eof));
      EXPECT_FALSE(short_of.in_write);
      a.conn->close();
      b.conn->close();
    });
  }
}

// Nothing either way for the limit ends the relay; bytes one way keep the other way open.
TEST(Relay, IdleLimitCountsBothWays) {
  for (bool bare : {true, false}) {
    SCOPED_TRACE(bare ? "spliced" : "copied");
    run_coro([&]() -> asio::awaitable<void> {
      auto client = co_await connected_pair(bare);
      // Shared with the sender, which may outlive this frame when the relay ends early.
      auto target = std::make_shared<SocketPair>(co_await connected_pair(bare));
      auto ex = co_await asio::this_coro::executor;
      // The target trickles a byte every 100 ms for 600 ms, then goes quiet.
      asio::co_spawn(
          ex,
          [target, ex]() -> asio::awaitable<void> {
            asio::steady_timer t(ex);
            for (int i = 0; i < 6; ++i) {
              t.expires_after(100ms);
              co_await t.async_wait(asio::use_awaitable);
              std::uint8_t b = 1;
              co_await asio::async_write(target->peer, asio::buffer(&b, 1),
                                         asio::as_tuple(asio::use_awaitable));
            }
          },
          asio::detached);
      const auto start = Clock::now();
      auto r = co_await relay(client.conn, target->conn, {.idle_limit = 250ms});
      const auto took = Clock::now() - start;
      EXPECT_TRUE(!r && r.error().is(ErrorKind::timeout));
      EXPECT_GE(took, 800ms);
      EXPECT_LT(took, 1500ms);
      EXPECT_EQ(co_await read_exactly(client.peer, 6), std::string(6, '\1'));
    });
  }
}

}  // namespace
}  // namespace zarvex::stream
