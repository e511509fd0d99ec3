/*
 * Runs the h2c dial against loopback servers whose handlers play the node by hand: they read the
 * request head, send a chosen reply and then echo, stay quiet or hang up. The client side runs in
 * a coroutine that dials, checks the error text and kind, or uses the resulting tunnel. Together
 * the cases follow a dial through connect, request, reply and tunnel, and the shared connection
 * contract is then run on an upgraded stream.
 */
#include "core/internal/transport/h2c/h2c_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/testing/connection_contract.hpp"
#include "core/testing/loopback.hpp"

namespace zarvex::transport::h2c {
namespace {

using testing::ConnectionContract;
using testing::ContractTarget;
using testing::LoopbackServer;
using testing::read_http_head;
using testing::read_to_end;
using testing::failure_text;
using testing::run_coro;
using testing::timed;
using testing::timed_out_at;
using tcp_socket = asio::ip::tcp::socket;

// Takes only the first n bytes, because a read may fill just part of the buffer; n must not exceed
// v.size().
std::string text(const std::vector<std::uint8_t>& v, std::size_t n) {
  return std::string(v.begin(), v.begin() + n);
}

TEST(H2CUpgradeRequest, HostIsTheAddressWithoutItsPort) {
  // An address with a colon is split into host and port, and a host that still has a colon gets
  // its brackets back: "[::1]:443" gives "::1", then "[::1]". The last row has no colon and is
  // used unsplit.
  struct Row {
    const char* address;
    const char* host;
  } rows[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"node.example.com:443", "node.example.com"},
      {"[::1]:443", "[::1]"},
      {"node.example.com", "node.example.com"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(upgrade_request("/api/v1/rpc/message", r.address),
              fmt::format("GET /api/v1/rpc/message HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade, "
                          "HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
                          r.host))
        << r.address;
  }
}

// Through read(), and as the relay reads: what has arrived, waiting only when nothing has.
TEST(H2CTransport, BytesSentWithThe101ReplyAreDeliveredFirst) {
  for (bool relay_way : {false, true}) {
    SCOPED_TRACE(relay_way ? "read_now and wait_readable" : "read");
    std::string seen_request;
    LoopbackServer server([&](tcp_socket& s) {
      seen_request = read_http_head(s);
      // Header and first tunnel bytes go out in one write, so the client's header read can pick up
      // both and has to keep the surplus.
      asio::write(s, asio::buffer(std::string(
                         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                         "Upgrade: h2c\r\n\r\nearly bytes")));
      // Echoing three bytes shows that the stream carries on from the socket once the early bytes
      // are used up.
      char buf[3];
      asio::read(s, asio::buffer(buf));
      asio::write(s, asio::buffer(buf));
      read_to_end(s);
    });
    H2CTransport transport("/api/v1/rpc/message");
    EXPECT_EQ(transport.protocol(), "h2c");
    run_coro([&]() -> asio::awaitable<void> {
      auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
      if (!conn) co_return ADD_FAILURE() << conn.error().text();
      auto c = *conn;
      auto next = [&](std::span<std::uint8_t> b) -> asio::awaitable<Result<std::size_t>> {
        if (!relay_way) co_return co_await c->read(b);
        EXPECT_TRUE(c->can_read_now());
        for (;;) {
          // Zero bytes without an error means that nothing has arrived yet, so the loop waits and
          // tries again; an error or some data ends it.
          auto n = c->read_now(b);
          if (!n || *n > 0) co_return n;
          if (auto w = co_await c->wait_readable(); !w) co_return fail(w.error());
        }
      };
      std::vector<std::uint8_t> buf(5);
      std::string got;
      // "early bytes" is 11 long and the buffer holds 5, so even if all of it came with the header
      // it takes three reads (5, 5 and 1), which exercises the partial takes.
      while (got.size() < 11) {
        auto n = co_await next(buf);
        if (!n) co_return ADD_FAILURE() << n.error().text();
        got += text(buf, *n);
      }
      EXPECT_EQ(got, "early bytes");
      const std::uint8_t abc[] = {'a', 'b', 'c'};
      EXPECT_EQ(co_await c->write(abc), 3u);
      auto n = co_await next(buf);
      EXPECT_TRUE(n && text(buf, *n) == "abc");
      c->close();
    });
    EXPECT_EQ(seen_request, upgrade_request("/api/v1/rpc/message", server.address()));
  }
}

// The code appears twice in the expected texts because dial prints it in front of a status that
// already begins with it. The 502 row sends no reason phrase; Beast's reason() then supplies the
// standard one, "Bad Gateway".
TEST(H2CTransport, FailedUpgradesCloseTheConnection) {
  struct Row {
    const char* reply;  // nullptr: hang up without a reply
    const char* error;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "upgrade failed, status: 200 200 OK"},
      {"HTTP/1.1 426 Upgrade Required\r\n\r\nbody",
       "upgrade failed, status: 426 426 Upgrade Required"},
      {"HTTP/1.1 502 \r\n\r\n", "upgrade failed, status: 502 502 Bad Gateway"},
      {nullptr, "failed to read upgrade response: EOF"},
  };
  for (const auto& r : rows) {
    // Declared outside the inner block so that it outlives the server, whose handler sets it once
    // read_to_end has returned.
    std::atomic<bool> client_hung_up{false};
    {
      LoopbackServer server([&](tcp_socket& s) {
        read_http_head(s);
        if (!r.reply) return;
        asio::write(s, asio::buffer(std::string(r.reply)));
        read_to_end(s);
        client_hung_up = true;
      });
      H2CTransport transport("/");
      run_coro([&]() -> asio::awaitable<void> {
        auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
        EXPECT_FALSE(conn) << r.error;
        if (!conn) {
          EXPECT_EQ(conn.error().text(), r.error);
        }
      });
    }
    // Without a reply the handler returns before it can set the flag, so that row has nothing to
    // check.
    if (r.reply) {
      EXPECT_TRUE(client_hung_up) << r.error;
    }
  }
}

// The first server answers with something that is not HTTP, which the parser rejects; only our
// prefix is compared, as the rest is the parser's own message. The second accepts and never
// answers, so only the deadline given to dial can end the wait.
TEST(H2CTransport, GarbageAndSilenceFailTheRead) {
  LoopbackServer garbage([](tcp_socket& s) {
    read_http_head(s);
    asio::write(s, asio::buffer(std::string("SSH-2.0-OpenSSH\r\n\r\n")));
    read_to_end(s);
  });
  LoopbackServer silent([](tcp_socket& s) { read_to_end(s); });
  H2CTransport transport("/");
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(garbage.address(), Clock::now() + 5s);
    EXPECT_TRUE(failure_text(conn).starts_with("failed to read upgrade response: "))
        << failure_text(conn);
    auto start = Clock::now();
    conn = co_await transport.dial(silent.address(), Clock::now() + 300ms);
    // A loose bound: well above the 300 ms deadline to allow for a slow machine, yet far below the
    // 30 s connect limit, so it tells which of the two applied.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().text(), "failed to read upgrade response: i/o timeout");
      EXPECT_EQ(conn.error().kind(), ErrorKind::timeout);
    }
  });
}

TEST(H2CTransport, UpgradedTunnelHasTheTcpDeadlines) {
  // A 101, then nothing: the tunnel's read fails at its read timeout.
  LoopbackServer quiet([](tcp_socket& s) {
    read_http_head(s);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
    read_to_end(s);
  });
  // Only the read timeout is shortened; write keeps its default of 30 s.
  H2CTransport transport("/", H2CTimeouts{.read = 200ms});
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(quiet.address(), Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    std::vector<std::uint8_t> buf(16);
    // dial clears its own 5 s deadline after the 101, and the read then sets a new one from the
    // moment it starts, so the failure is expected about 200 ms into this call.
    auto r = co_await timed((*conn)->read(buf));
    EXPECT_TRUE(timed_out_at(r, 200ms)) << (r.result ? "read" : r.result.error().text());
    (*conn)->close();
  });
}

TEST(H2CTransport, RefusedConnectIsWrapped) {
  // The server below is a temporary that is gone at the end of its statement, which leaves an
  // address where nothing listens.
  std::string address;
  { address = LoopbackServer([](tcp_socket&) {}).address(); }
  H2CTransport transport("/");
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(address, Clock::now() + 5s);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_TRUE(conn.error().text().starts_with("failed to dial TCP: dial tcp "))
          << conn.error().text();
      // The kind must survive the wrapping, so that callers can tell a refusal from a timeout
      // without parsing the text.
      EXPECT_EQ(conn.error().kind(), ErrorKind::refused);
    }
  });
}

// After the 101 the tunnel is the bare TCP stream.
void upgrade_then_echo(tcp_socket& s) {
  // The request has to be taken off the socket first, or the echo would send it back as tunnel
  // data.
  read_http_head(s);
  asio::write(s, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
  testing::echo_until_end(s);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ConnectionContract,
    ::testing::Values(ContractTarget{
        "h2c",
        [] {
          return std::make_unique<testing::LoopbackEchoPeer<H2CTransport>>(upgrade_then_echo, "/");
        },
        // As the tcp transport: the tunnel's reads and writes set their own time-outs.
        {.own_timeouts = true, .half_close = true}}),
    testing::contract_name);

}  // namespace
}  // namespace zarvex::transport::h2c
