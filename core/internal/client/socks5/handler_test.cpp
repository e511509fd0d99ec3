/*
 * Runs the handler over real loopback sockets: a raw client speaks SOCKS5 byte by byte, a local
 * listener plays the node or the target, and the tests compare replies, forwarded data and the
 * exchange's final result. DialingConnect replaces the node callback and records the requests it
 * gets, while FixedRoute replaces the router and records the addresses it is asked about. An empty
 * request record thus shows that an exchange ended, or went direct, without touching the node. The
 * last test reads the handler's log as well.
 */
#include "core/internal/client/socks5/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "core/internal/client/socks5/testing/fake_dns_provider.hpp"
#include "core/internal/client/socks5/testing/sockets.hpp"
#include "core/internal/client/socks5/testing/socks5_server.hpp"

namespace zarvex::socks5 {
namespace {

using namespace testing;
namespace asio = boost::asio;

// A route callback that answers one action and records what it was asked.
struct FixedRoute {
  std::string action;
  // Shared because the callback is copied into the handler; the test then sees what that copy
  // recorded.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  Handler::RouteFn fn() const {
    // The action text is translated once, when the callback is made, and each call answers with
    // that value.
    return [action = routing::rule_action(action),
            asked = asked](std::string target) -> asio::awaitable<routing::Action> {
      asked->push_back(std::move(target));
      co_return action;
    };
  }
};

// A port nothing listens on.
std::uint16_t dead_port() {
  // The listener obtains a port and gives it up on return, so a later connect to it is refused.
  TcpListener l;
  return l.port();
}

std::string error_text(const std::optional<Result<void>>& r) {
  // Keeps three outcomes apart: no result arrived, the exchange succeeded, or it failed with this
  // text.
  if (!r) return "<no result>";
  if (*r) return "<success>";
  return r->error().text();
}

TEST(Socks5Handler, RefusedMethodThenCloseEndsWithReadError) {
  DialingConnect node{dead_port()};
  Socks5Server srv(std::make_shared<Handler>(node.fn(), nullptr, false));
  Fd c = connect_tcp("127.0.0.1", srv.port());
  // Version 5, one method offered, and that method is 2. The handler only takes "no
  // authentication" (0), so it answers 0xFF.
  c.send_all(Bytes{5, 1, 2});
  EXPECT_EQ(c.recv_exact(2), (Bytes{5, 0xFF}));
  c.close();
  // The handler goes on to read a request after the refusal, so the client's close surfaces as a
  // request error and not as a negotiation error.
  EXPECT_EQ(error_text(srv.next_result()), "请求处理失败: EOF");
  EXPECT_TRUE(node.requests->empty());
}

TEST(Socks5Handler, RefusedMethodThenRequestIsStillServed) {
  DialingConnect node{dead_port()};
  Socks5Server srv(std::make_shared<Handler>(node.fn(), nullptr, false));
  Fd c = connect_tcp("127.0.0.1", srv.port());
  c.send_all(Bytes{5, 1, 2});
  EXPECT_EQ(c.recv_exact(2), (Bytes{5, 0xFF}));
  c.send_all(Bytes{5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
  EXPECT_EQ(c.recv_exact(10), (Bytes{5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
  // rfind with position 0 tests for a prefix; the rest of the text comes from the failed dial.
  EXPECT_EQ(error_text(srv.next_result()).rfind("连接目标失败: ", 0), 0u);
  ASSERT_EQ(node.requests->size(), 1u);
}

TEST(Socks5Handler, RefusalsAndTheirReplies) {
  struct Row {
    const char* title;
    std::string action;  // empty: no router
    bool udp;
    Bytes request;
    Bytes reply;  // empty: none, the connection just closes
    std::string error;
  };
  const Row rows[] = {
      {"bind", "", true, {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, {}, "请求处理失败: 不支持的命令: 2"},
      {"address type 9",
       "",
       true,
       {5, 1, 0, 9, 1, 2, 3, 4, 0, 80},
       {},
       "请求处理失败: 不支持的地址类型: 9"},
      {"blocked IPv4",
       "block",
       true,
       {5, 1, 0, 1, 1, 2, 3, 4, 0x01, 0xBB},
       {5, 1, 0, 1, 1, 2, 3, 4, 0x01, 0xBB},
       "连接被阻断: 1.2.3.4"},
      {"UDP off",
       "",
       false,
       {5, 3, 0, 1, 0, 0, 0, 0, 0, 0},
       {5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
       "UDP 功能未启用"},
      {"name with NUL",
       "proxy",
       true,
       {5, 1, 0, 3, 5, 'a', '.', 0, 'b', 'c', 0, 80},
       {5, 1, 0, 1, 0, 0, 0, 0, 0, 80},
       "请求处理失败: 域名包含空字符"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    DialingConnect node{dead_port()};
    FixedRoute route{row.action};
    Socks5Server srv(
        std::make_shared<Handler>(node.fn(), row.action.empty() ? nullptr : route.fn(), row.udp));
    Fd c = socks5_connect(srv.port(), row.request);
    EXPECT_EQ(c.recv_exact(row.reply.size()), row.reply);
    EXPECT_TRUE(c.sees_end());
    EXPECT_EQ(error_text(srv.next_result()), row.error);
    // Each row is refused before the handler reaches the node callback.
    EXPECT_TRUE(node.requests->empty());
  }
}

TEST(Socks5Handler, DialFailuresReplyFailure) {
  struct Row {
    std::string action;
    std::string prefix;
  };
  for (const auto& row : {Row{"direct", "直连目标失败: "}, Row{"proxy", "连接目标失败: "}}) {
    SCOPED_TRACE(row.action);
    // One dead port serves both rows: the direct route dials it as the requested target, the proxy
    // route through the node callback.
    std::uint16_t port = dead_port();
    DialingConnect node{port};
    FixedRoute route{row.action};
    Socks5Server srv(std::make_shared<Handler>(node.fn(), route.fn(), false));
    Fd c = socks5_connect(srv.port(), cat({{5, 1, 0, 1, 127, 0, 0, 1}, be16(port)}));
    EXPECT_EQ(c.recv_exact(10), cat({{5, 1, 0, 1, 127, 0, 0, 1}, be16(port)}));
    auto err = error_text(srv.next_result());
    EXPECT_EQ(err.rfind(row.prefix, 0), 0u) << err;
  }
}

// The node side closing cleanly must reach the application even while the application keeps
// its own side open (HTTP/1.0 responses end that way).
TEST(Socks5Handler, FakeAddressIsTunnelledByNameAndNodeEndReachesClient) {
  TcpListener node_side;
  DialingConnect node{node_side.port()};
  FixedRoute route{"proxy"};
  auto provider = std::make_shared<TestProvider>();
  // Only this address has a name; the handler swaps it in before it asks the router and the node.
  provider->map("example.com", asio::ip::make_address("198.18.0.5"));
  auto handler = std::make_shared<Handler>(node.fn(), route.fn(), false);
  handler->set_fake_dns(provider);
  Socks5Server srv(handler);

  // 0x20 0xFB is port 8443 (0x20FB).
  Fd c = socks5_connect(srv.port(), {5, 1, 0, 1, 198, 18, 0, 5, 0x20, 0xFB});
  EXPECT_EQ(c.recv_exact(10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0x20, 0xFB}));
  ASSERT_EQ(node.requests->size(), 1u);
  EXPECT_EQ((*node.requests)[0], (Request{5, 1, 3, "example.com", 8443}));
  // The router is asked about the name, so rules written for domains apply to fake addresses too.
  EXPECT_EQ(*route.asked, std::vector<std::string>{"example.com"});

  Fd tunnel = node_side.accept();
  ASSERT_TRUE(tunnel);
  c.send_all("ping");
  EXPECT_EQ(tunnel.recv_exact(4), (Bytes{'p', 'i', 'n', 'g'}));
  tunnel.send_all("pong");
  tunnel.close();
  // The client is still open here, so this read can only finish if the node's end was passed on.
  // Closing the client earlier would hide a missing end.
  EXPECT_EQ(c.recv_to_end(), "pong");
  c.close();
  EXPECT_EQ(error_text(srv.next_result()), "<success>");
}

TEST(Socks5Handler, FakeAddressWithoutMappingGoesOnAsAddress) {
  TcpListener node_side;
  DialingConnect node{node_side.port()};
  auto handler = std::make_shared<Handler>(node.fn(), nullptr, false);
  // This provider was given no mapping, so the request keeps its IPv4 type and the reply echoes
  // the address, unlike in the mapped case.
  handler->set_fake_dns(std::make_shared<TestProvider>());
  Socks5Server srv(handler);
  Fd c = socks5_connect(srv.port(), {5, 1, 0, 1, 198, 18, 0, 6, 0, 80});
  EXPECT_EQ(c.recv_exact(10), (Bytes{5, 0, 0, 1, 198, 18, 0, 6, 0, 80}));
  ASSERT_EQ(node.requests->size(), 1u);
  EXPECT_EQ((*node.requests)[0], (Request{5, 1, 1, "198.18.0.6", 80}));
}

// The node protocol has no half-close: the application's end is not passed into the tunnel.
TEST(Socks5Handler, ClientHalfCloseIsNotPassedToTheTunnel) {
  TcpListener node_side;
  DialingConnect node{node_side.port()};
  Socks5Server srv(std::make_shared<Handler>(node.fn(), nullptr, false));
  // The name is "a.io", preceded by its length 4. With no router the request goes to the tunnel.
  Fd c = socks5_connect(srv.port(), cat({{5, 1, 0, 3, 4, 'a', '.', 'i', 'o'}, be16(80)}));
  EXPECT_EQ(c.recv_exact(10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 80}));
  Fd tunnel = node_side.accept();
  c.send_all("x");
  c.shutdown_write();
  EXPECT_EQ(tunnel.recv_exact(1), Bytes{'x'});
  // The wait must stay well below kIdleAfterLocalEnd (5 s), after which the handler ends a silent
  // exchange and closes the tunnel itself.
  EXPECT_FALSE(tunnel.sees_end(300ms));
  // An answer sent after the client's half-close must still get through.
  tunnel.send_all("y");
  tunnel.close();
  EXPECT_EQ(c.recv_to_end(), "y");
  EXPECT_EQ(error_text(srv.next_result()), "<success>");
}

// Both ends pass on: the application's to the target, the target's to the application.
TEST(Socks5Handler, DirectIPv6WithHalfCloseBothWays) {
  // Held in an optional because construction throws on a host without an IPv6 loopback, and the
  // test is then skipped.
  std::optional<TcpListener> target_side;
  try {
    target_side.emplace("::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  DialingConnect node{dead_port()};
  FixedRoute route{"direct"};
  Socks5Server srv(std::make_shared<Handler>(node.fn(), route.fn(), false));
  // ATYP 4 is followed by 16 address bytes, here ::1, and then the listener's port.
  Bytes request = cat(
      {{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, be16(target_side->port())});
  Fd c = socks5_connect(srv.port(), request);
  // The reply is an IPv4 one with a zero address even for an IPv6 target; only the port is echoed.
  EXPECT_EQ(c.recv_exact(10), cat({{5, 0, 0, 1, 0, 0, 0, 0}, be16(target_side->port())}));
  EXPECT_EQ(*route.asked, std::vector<std::string>{"::1"});
  EXPECT_TRUE(node.requests->empty());

  Fd target = target_side->accept();
  ASSERT_TRUE(target);
  c.send_all("GET / HTTP/1.0\r\n\r\n");
  c.shutdown_write();
  // Reading to the end returns only when the client's half-close has reached the target, while the
  // other direction is still open for the answer.
  EXPECT_EQ(target.recv_to_end(), "GET / HTTP/1.0\r\n\r\n");
  target.send_all("HTTP/1.0 200 OK\r\n\r\nbody");
  target.close();
  EXPECT_EQ(c.recv_to_end(), "HTTP/1.0 200 OK\r\n\r\nbody");
  EXPECT_EQ(error_text(srv.next_result()), "<success>");
}

// A direct route moves its bytes inside the kernel, a tunnel through the relay's buffers (small
// ones, then large ones once a stream flows); either way they stay whole and in order when each
// reader lags behind its sender, so that both relay directions wait for room.
TEST(Socks5Handler, MegabytesBothWaysPastStalledReaders) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct route" : "tunnel");
    TcpListener target_side;
    // On the direct pass the node callback gets a dead port, so a transfer that wrongly took the
    // tunnel would fail.
    DialingConnect node{direct ? dead_port() : target_side.port(), false};
    FixedRoute route{direct ? "direct" : "proxy"};
    Socks5Server srv(std::make_shared<Handler>(node.fn(), route.fn(), false));
    Fd c = socks5_connect(srv.port(), cat({{5, 1, 0, 1, 127, 0, 0, 1}, be16(target_side.port())}));
    EXPECT_EQ(c.recv_exact(10).at(1), 0);
    Fd target = target_side.accept();
    ASSERT_TRUE(target);

    auto pattern = [](std::size_t n, unsigned seed) {
      std::string s(n, '\0');
      // The value grows slowly with the position, so lost or reordered blocks show up: with seed 7
      // the first 19 bytes are 0 and the next ones 1. Different seeds tell the two directions
      // apart.
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed) >> 7);
      return s;
    };
    const std::string down = pattern(8 << 20, 7), up = pattern(8 << 20, 13);
    // Each sender needs its own thread. 8 MiB is more than the buffers on the way are expected to
    // hold, so a send on the main thread could block before anything is read.
    std::thread from_target([&] {
      target.send_all(down);
      target.shutdown_write();
    });
    std::thread from_client([&] {
      c.send_all(up);
      c.shutdown_write();
    });
    // Gives both senders time to fill the path before the first read.
    std::this_thread::sleep_for(200ms);
    auto got_down = c.recv_to_end(10s);
    // Read by count and not to the end, because a tunnel does not pass on the client's end. It
    // starts only after the other direction is drained, so that one must finish while this one is
    // stalled.
    auto got_up = target.recv_exact(up.size(), 10s);
    from_target.join();
    from_client.join();
    EXPECT_TRUE(got_down == down);
    EXPECT_TRUE(got_up == Bytes(up.begin(), up.end()));
    // A tunnel keeps the application's end from the node.
    if (direct) {
      EXPECT_TRUE(target.sees_end());
    }
    EXPECT_EQ(error_text(srv.next_result()), "<success>");
  }
}

// What a logger wrote, each line's date and time prefixes left off and durations as "N".
class CapturedLog {
 public:
  // The logger's sink keeps a pointer to this object, so the log must outlive every handler that
  // uses it. The lock is there because lines may be written on a server thread while the test
  // takes them.
  logger::LoggerPtr logger(std::string_view level) {
    return std::make_shared<logger::Logger>(level, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> take() {
    // The lazy match stops at the first "] [", and only that match is replaced, so "x] [DEBUG] y"
    // becomes "[DEBUG] y".
    static const std::regex prefix(R"(^.*?\] \[)"), duration(R"(duration=\d+ms)");
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      auto s = std::regex_replace(l, prefix, "[", std::regex_constants::format_first_only);
      s = std::regex_replace(s, duration, "duration=Nms");
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(std::move(s));
    }
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One DEBUG line per exchange, written when it ends: the target as asked, the route (with the
// node for a tunnel), the bytes each way as relayed, the duration, and how it ended.
TEST(Socks5Handler, SummaryLineWhenTheExchangeEnds) {
  TcpListener node_side;  // the node for a tunnel, the target for a direct route
  const std::uint16_t node = node_side.port(), dead = dead_port();
  // 4 bytes up and 5 down, then one side ends, and the other sees that end.
  auto both_ways = [&](std::uint16_t port, const Bytes& request, bool target_ends) {
    Fd c = socks5_connect(port, request);
    // at() throws on a reply that is too short, where plain indexing would read past its end. Code
    // 0 means success.
    EXPECT_EQ(c.recv_exact(10).at(1), 0);
    Fd t = node_side.accept();
    c.send_all("ping");
    EXPECT_EQ(t.recv_exact(4).size(), 4u);
    t.send_all("pong!");
    EXPECT_EQ(c.recv_exact(5).size(), 5u);
    (target_ends ? t : c).close();
    // Waiting for the far side to see the end settles which side ended first. Without it both
    // sockets could close together on return and the line might name the other one.
    EXPECT_TRUE((target_ends ? c : t).sees_end());
  };
  struct Row {
    const char* title;
    std::string action;  // empty: no router
    std::function<void(std::uint16_t socks_port)> exchange;
    std::string line;
  };
  const Row rows[] = {
      {"tunnel, the target ends", "proxy",
       [&](std::uint16_t port) {
         both_ways(port, cat({{5, 1, 0, 3}, name_bytes("example.com"), be16(443)}), true);
       },
       fmt::format("[DEBUG] SOCKS5 CONNECT example.com:443 route=proxy node=127.0.0.1:{} "
                   "client->target=4 target->client=5 duration=Nms end=closed by target",
                   node)},
      {"direct, the client ends", "direct",
       [&](std::uint16_t port) {
         both_ways(port, cat({{5, 1, 0, 1, 127, 0, 0, 1}, be16(node)}), false);
       },
       fmt::format("[DEBUG] SOCKS5 CONNECT 127.0.0.1:{} route=direct client->target=4 "
                   "target->client=5 duration=Nms end=closed by client",
                   node)},
      {"blocked by rule", "block",
       [&](std::uint16_t port) {
         // 0x01 0xBB is port 443 (0x01BB), as the expected line shows.
         Fd c = socks5_connect(port, {5, 1, 0, 1, 1, 2, 3, 4, 0x01, 0xBB});
         EXPECT_EQ(c.recv_exact(10).at(1), 1);
       },
       "[DEBUG] SOCKS5 CONNECT 1.2.3.4:443 route=block client->target=0 target->client=0 "
       "duration=Nms end=refused by rule"},
      {"target refused", "direct",
       [&](std::uint16_t port) {
         Fd c = socks5_connect(port, cat({{5, 1, 0, 1, 127, 0, 0, 1}, be16(dead)}));
         EXPECT_EQ(c.recv_exact(10).at(1), 1);
       },
       fmt::format("[DEBUG] SOCKS5 CONNECT 127.0.0.1:{0} route=direct client->target=0 "
                   "target->client=0 duration=Nms end=error: 直连目标失败: dial tcp "
                   "127.0.0.1:{0}: Connection refused",
                   dead)},
      {"UDP association, the client ends", "",
       [&](std::uint16_t port) {
         Fd control = socks5_connect(port, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
         Bytes reply = control.recv_exact(10);
         // A failed assertion only returns from this lambda, but that is enough to keep the
         // indexing of reply below in range.
         ASSERT_EQ(reply.size(), 10u);
         Fd tunnel = node_side.accept();
         UdpSocket app;
         app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 7, 'o', 'n', 'e'}, (reply[8] << 8) | reply[9]);
         // A 4-byte length comes first, then 10 bytes: ATYP, 4 of address, 2 of port and the
         // payload "one". The summary counts just the 3 payload bytes.
         EXPECT_EQ(tunnel.recv_exact(4 + 10).size(), 14u);
         // The length 13 covers everything after it, including the four bytes of "back", which are
         // all the summary counts.
         tunnel.send_all(Bytes{0, 0, 0, 13, 1, 0, 1, 9, 9, 9, 9, 0, 7, 'b', 'a', 'c', 'k'});
         // Waits until the datagram has come through the relay; the control connection closes only
         // after that, when the lambda returns.
         EXPECT_TRUE(app.recv());
       },
       fmt::format("[DEBUG] SOCKS5 UDP ASSOCIATE 0.0.0.0:0 route=proxy node=127.0.0.1:{} "
                   "client->target=3 target->client=4 duration=Nms end=closed by client",
                   node)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    DialingConnect dial{node};
    FixedRoute route{row.action};
    CapturedLog log;
    for (const char* level : {"debug", "info"}) {
      auto handler = std::make_shared<Handler>(
          dial.fn(), row.action.empty() ? nullptr : route.fn(), true);
      handler->set_log(log.logger(level));
      Socks5Server srv(handler);
      row.exchange(srv.port());
      // The handler logs before it returns its result, so once a result is here the line has
      // already been captured.
      ASSERT_TRUE(srv.next_result());
      // Only at DEBUG: nothing at the default level changes.
      EXPECT_EQ(log.take(), level == std::string_view("debug") ? std::vector{row.line}
                                                               : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace zarvex::socks5
