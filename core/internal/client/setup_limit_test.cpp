// Every wait of a new tunnel has a bound: a node that accepts and then says nothing ends the
// local application's SOCKS5 exchange with a failure reply within the set-up limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "core/internal/client/client.hpp"

namespace zarvex::client {
namespace {

using namespace std::chrono_literals;

// A listener that never accepts: the kernel completes each TCP handshake, then nothing.
class SilentNode {
 public:
  SilentNode() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentNode() { ::close(fd_); }
  std::string address;

 private:
  int fd_ = -1;
};

// A SOCKS5 CONNECT to 127.0.0.1:80 as a local application makes it: the reply's REP, or -1
// when the exchange ended without one.
int socks5_connect_rep(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const std::uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  if (::write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req)) return -1;
  std::uint8_t reply[12];
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof reply ? reply[3] : -1;
}

TEST(TunnelClient, SilentNodeEndsTheExchangeWithinTheSetupLimit) {
  constexpr auto kLimit = 1500ms;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (const char* protocol : {"tcp", "ws", "h2c"}) {
    SCOPED_TRACE(protocol);
    SilentNode node;
    auto cfg = std::make_shared<config::Config>();
    cfg->client.protocol = protocol;
    cfg->client.server_addr = node.address;
    cfg->client.token = "t";
    cfg->client.fakedns = json::Value(false);
    Client::Options opts;
    opts.setup_limit = kLimit;
    opts.log_sink = [](std::string_view) {};
    auto c = Client::create(io.get_executor(), cfg, opts);
    auto started = asio::co_spawn(io, c->start(), asio::use_future).get();
    ASSERT_TRUE(started) << started.error().text();

    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(socks5_connect_rep(c->socks5_port()), 1);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, kLimit - 100ms);
    EXPECT_LT(took, kLimit + 3s);
    asio::co_spawn(io, c->stop(), asio::use_future).get();
  }
  work.reset();
  runner.join();
}

TEST(TunnelClient, NoRetryStartsThatCouldNotFinishInTheSetupLimit) {
  // A port nobody listens on: each dial fails at once, and the first pause (2 s) would
  // already pass the limit.
  std::string dead;
  {
    SilentNode gone;
    dead = gone.address;
  }
  asio::io_context io;
  auto cfg = std::make_shared<config::Config>();
  cfg->client.protocol = "tcp";
  cfg->client.server_addr = dead;
  cfg->client.fakedns = json::Value(false);
  std::vector<Client::Duration> pauses;
  Client::Options opts;
  opts.setup_limit = 1s;
  opts.sleep = [&](Client::Duration d) -> asio::awaitable<void> {
    pauses.push_back(d);
    co_return;
  };
  opts.log_sink = [](std::string_view) {};
  auto c = Client::create(io.get_executor(), cfg, opts);
  auto run = [&]() -> asio::awaitable<std::string> {
    co_await c->start();
    // Named: GCC 12 destroys a temporary inside co_await twice.
    socks5::Request request{5, 1, 1, "127.0.0.1", 80};
    auto connecting = c->handle_connect(request);
    auto r = co_await std::move(connecting);
    co_await c->stop();
    co_return r ? std::string() : r.error().text();
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  auto error = done.get();
  EXPECT_TRUE(error.starts_with("连接服务器失败: dial tcp " + dead + ": ")) << error;
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
}  // namespace zarvex::client
