/*
 * Runs the TCP transport against real loopback servers, each given a handler that plays the node's
 * side of the connection. The client side is a coroutine that dials, uses the connection and
 * checks results, driven to its end by run_coro. Short time-outs passed to the constructor make
 * the quiet and blocked cases quick, and the shared connection contract is run on top.
 */
#include "core/internal/transport/tcp/tcp_transport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "core/testing/connection_contract.hpp"
#include "core/testing/loopback.hpp"

namespace zarvex::transport::tcp {
namespace {

using testing::ConnectionContract;
using testing::ContractTarget;
using testing::LoopbackServer;
using testing::read_to_end;
using testing::run_coro;
using testing::timed;
using testing::timed_out_at;
using tcp_socket = asio::ip::tcp::socket;

// A view over the caller's characters, not a copy: they must outlive the write that uses it. The
// literals passed here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TCPTransport, CarriesBytesBothWaysAndEndsCleanly) {
  LoopbackServer server([](tcp_socket& s) {
    char buf[5];
    asio::read(s, asio::buffer(buf));
    asio::write(s, asio::buffer(std::string("pong!")));
    // Ends only the sending side, so the client reads "pong!" and then eof, while the server goes
    // on reading until the client closes.
    s.shutdown(tcp_socket::shutdown_send);
    read_to_end(s);
  });
  TCPTransport transport;
  EXPECT_EQ(transport.protocol(), "tcp");
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
    // A gtest ASSERT macro returns with a plain return, which a coroutine does not allow, hence
    // EXPECT followed by co_return.
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) co_return;
    auto c = *conn;
    EXPECT_EQ(c->remote_addr(), server.address());
    EXPECT_FALSE(c->local_addr().empty());
    EXPECT_EQ(co_await c->write(bytes("ping!")), 5u);
    std::vector<std::uint8_t> buf(64);
    std::string got;
    // TCP keeps no message boundaries, so "pong!" may come in several pieces; the loop gathers
    // them until the read fails, which must be with eof.
    for (;;) {
      auto n = co_await c->read(buf);
      if (!n) {
        EXPECT_EQ(n.error().kind(), ErrorKind::eof);
        break;
      }
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, "pong!");
    c->close();
  });
}

TEST(TCPTransport, RefusedDialPassesTheNetworkError) {
  std::string address;
  {
    // The server lives only in this block: its address is kept, but nothing listens there by the
    // time of the dial.
    LoopbackServer gone([](tcp_socket&) {});
    address = gone.address();
  }
  TCPTransport transport;
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(address, Clock::now() + 5s);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().kind(), ErrorKind::refused) << conn.error().text();
    }
  });
}

TEST(TCPTransport, QuietPeerFailsTheReadAtTheReadTimeout) {
  LoopbackServer server([](tcp_socket& s) { read_to_end(s); });
  // Only the read time-out is shortened; connect and write keep their 30 s defaults. The dial is
  // still bounded by the 5 s deadline, the earlier of the two.
  TCPTransport transport(TCPTimeouts{.read = 200ms});
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    std::vector<std::uint8_t> buf(16);
    auto r = co_await timed((*conn)->read(buf));
    EXPECT_TRUE(timed_out_at(r, 200ms)) << (r.result ? "read" : r.result.error().text());
    // The relay's wait for bytes has the read's timeout too.
    EXPECT_EQ((*conn)->read_now(buf), 0u);
    auto w = co_await timed((*conn)->wait_readable());
    EXPECT_TRUE(timed_out_at(w, 200ms)) << (w.result ? "ready" : w.result.error().text());
    (*conn)->close();
  });
}

TEST(TCPTransport, BlockedWriteFailsAtTheWriteTimeout) {
  // The server never reads, so the socket buffers fill and the write waits. It holds the
  // connection until the write has returned, so a loaded machine cannot turn this into a reset.
  std::promise<void> written;
  // A shared future can be copied, so the handler's lambda can hold its own.
  auto hold = written.get_future().share();
  LoopbackServer server([hold](tcp_socket&) { hold.wait_for(60s); });
  TCPTransport transport(TCPTimeouts{.write = 300ms});
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    // 64 MiB, meant to be far more than the socket buffers on both ends take in.
    std::vector<std::uint8_t> big(64 << 20);
    auto r = co_await timed((*conn)->write(big));
    EXPECT_TRUE(timed_out_at(r, 300ms)) << (r.result ? "wrote" : r.result.error().text());
    (*conn)->close();
  });
  // Reached also when the dial failed and the coroutine returned early, so the handler need not
  // sit out its 60 s.
  written.set_value();
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ConnectionContract,
    ::testing::Values(ContractTarget{
        "tcp",
        [] {
          return std::make_unique<testing::LoopbackEchoPeer<TCPTransport>>(testing::echo_until_end);
        },
        // Every read and write sets its own time-out; a socket shuts down its sending side.
        {.own_timeouts = true, .half_close = true}}),
    testing::contract_name);

}  // namespace
}  // namespace zarvex::transport::tcp
