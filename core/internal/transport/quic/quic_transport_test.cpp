// The "quic" transport against real quic-go peers: the test node (tests/node) and a small echo
// peer (testdata/echo). Certificates are made for the run; the pin is passed in.
#include "core/internal/transport/quic/quic_transport.hpp"
#include "core/testing/connection_contract.hpp"
#include "core/testing/peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace zarvex::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

constexpr const char* kName = "node.test";
constexpr const char* kPath = "/api/v1/rpc";

using zarvex::testing::ConnectionContract;
using zarvex::testing::ContractTarget;
using zarvex::testing::Peer;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs one test body on an io_context of its own, bounded in time.
template <typename F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(done) << "test body did not finish in time";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends "ping" and expects the echo peer to send it back.
asio::awaitable<void> expect_echo(Connection& conn) {
  const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
  EXPECT_TRUE(co_await conn.write(ping));
  std::vector<std::uint8_t> buf(64), got;
  while (got.size() < ping.size()) {
    auto n = co_await conn.read(buf);
    EXPECT_TRUE(n);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, ping);
}

// Reads `n` bytes the relay's way: a wait for readiness, then what arrived.
asio::awaitable<std::vector<std::uint8_t>> read_ready(Connection& conn, std::size_t n) {
  std::vector<std::uint8_t> buf(8192), got;
  while (got.size() < n) {
    auto ready = co_await conn.wait_readable();
    auto taken = conn.read_now(buf);
    EXPECT_TRUE(ready && taken);
    if (!ready || !taken) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *taken);
  }
  co_return got;
}

// Reads until the end of the stream, which must come as such.
asio::awaitable<void> read_to_end(Connection& conn, std::vector<std::uint8_t>& received) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto r = co_await conn.read(buf);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::eof)) << r.error().text();
      co_return;
    }
    EXPECT_GT(*r, 0u);
    received.insert(received.end(), buf.begin(), buf.begin() + *r);
  }
}

// The pinned certificate, and another one for the same name, made once for the run.
class Certificates : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quic-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* which : {"pinned", "other"}) {
      auto cmd = "openssl req -x509 -newkey rsa:2048 -sha256 -days 1 -nodes -subj /CN=" +
                 std::string(kName) + " -addext subjectAltName=DNS:" + kName + " -keyout " +
                 (dir / which).string() + ".key -out " + (dir / which).string() +
                 ".pem 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  static inline fs::path dir;
};
const auto* const certificates = ::testing::AddGlobalTestEnvironment(new Certificates);

std::string pem(const char* which) { return (Certificates::dir / which).string() + ".pem"; }
std::string key(const char* which) { return (Certificates::dir / which).string() + ".key"; }
certs::PinnedCertificate pin(std::string name = kName) {
  return {read_file(pem("pinned")), std::move(name)};
}

std::unique_ptr<Peer> start_node(const char* cert) {
  return std::make_unique<Peer>(std::vector<std::string>{
      ZARVEX_TEST_NODE, "-quic", "127.0.0.1:0", "-cert", pem(cert), "-key", key(cert)});
}
std::unique_ptr<Peer> start_echo() {
  return std::make_unique<Peer>(std::vector<std::string>{
      QUIC_ECHO_PEER, "-listen", "127.0.0.1:0", "-cert", pem("pinned"), "-key", key("pinned")});
}

class QuicTransportTest : public ::testing::Test {
 protected:
  // Runs body(connection) on a connection to an echo peer of its own, then closes it and lets
  // the close run; the peer is handed back for its account of the connection.
  template <typename F>
  static std::unique_ptr<Peer> with_echo(F body) {
    auto echo = start_echo();
    auto addr = echo->address("listening ");
    EXPECT_FALSE(addr.empty()) << echo->output();
    QuicTransport transport(kPath, pin());
    run([&]() -> asio::awaitable<void> {
      auto dialed = co_await transport.dial(addr, Clock::now() + 10s);
      EXPECT_TRUE(dialed) << dialed.error().text();
      if (!dialed) co_return;
      co_await body(*dialed);
      (*dialed)->close();
      co_await sleep_for(300ms);
    });
    return echo;
  }
};

TEST_F(QuicTransportTest, RefusesNodeWithoutThePinnedCertificateOrName) {
  struct Case {
    const char* title;
    const char* node_cert;
    std::string client_name;
  };
  const Case cases[] = {
      {"certificate not the pinned one", "other", kName},
      {"name differs from the server name", "pinned", "elsewhere.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto node = start_node(c.node_cert);
    auto addr = node->address("listening quic ");
    ASSERT_FALSE(addr.empty()) << node->output();
    QuicTransport transport(kPath, pin(c.client_name));
    auto started = Clock::now();
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await transport.dial(addr, Clock::now() + 10s);
      EXPECT_FALSE(conn);
      if (conn) co_return;
      const auto& text = conn.error().text();
      EXPECT_TRUE(text.starts_with("failed to dial QUIC: CRYPTO_ERROR")) << text;
      EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    });
    // Refused by the handshake, not by the deadline.
    EXPECT_LT(Clock::now() - started, 5s);
  }
}

TEST_F(QuicTransportTest, CloseEndsTheStreamThenTheConnectionWithCodeZero) {
  auto node = start_node("pinned");
  auto addr = node->address("listening quic ");
  ASSERT_FALSE(addr.empty()) << node->output();
  QuicTransport transport(kPath, pin());
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(addr, Clock::now() + 10s);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) co_return;
    (*conn)->close();
    (*conn)->close();  // idempotent
    auto r = co_await (*conn)->write(std::vector<std::uint8_t>(4, 1));
    EXPECT_TRUE(!r && r.error().is(ErrorKind::closed));
    co_await sleep_for(500ms);  // lets the closing handshake run on this context
  });
  auto fin = node->find("quic stream fin", 5s);
  auto closed = node->find("quic close ", 5s);
  ASSERT_TRUE(fin && closed) << node->output();
  EXPECT_LT(*fin, *closed) << node->output();
  EXPECT_EQ(node->line(*closed), "quic close code=0 remote=true reason=connection closed");
}

TEST_F(QuicTransportTest, CarriesMegabytesBothWaysIntact) {
  std::vector<std::uint8_t> sent(8 * 1024 * 1024 + 123);
  std::mt19937 rng(7);
  for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> received;
  std::string remote;

  auto echo = with_echo([&](ConnectionPtr conn) -> asio::awaitable<void> {
    EXPECT_EQ(std::dynamic_pointer_cast<QuicConnection>(conn)->path(), kPath);
    EXPECT_FALSE(conn->local_addr().empty());
    remote = conn->remote_addr();

    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t off = 0; off < sent.size();) {
        auto n = std::min<std::size_t>(sent.size() - off, 40000);
        auto w = co_await conn->write(std::span(sent).subspan(off, n));
        EXPECT_TRUE(w) << w.error().text();
        if (!w) co_return;
        EXPECT_EQ(*w, n);
        off += n;
      }
      auto fin = co_await conn->close_write();
      EXPECT_TRUE(fin);
      auto late = co_await conn->write(std::span(sent).first(1));
      EXPECT_FALSE(late);
    };
    // Both directions at once, on the connection's own strand as the relays run them.
    co_await asio::co_spawn(conn->executor(), writer() && read_to_end(*conn, received),
                            asio::use_awaitable);
  });
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();
  EXPECT_EQ(remote, echo->address("listening "));
  EXPECT_TRUE(echo->find("stream fin after " + std::to_string(sent.size()) + " bytes", 5s))
      << echo->output();
  auto closed = echo->find("close ", 5s);
  ASSERT_TRUE(closed) << echo->output();
  EXPECT_EQ(echo->line(*closed), "close code=0 reason=connection closed");
}

// More connections writing at once than the process's send budget holds: every write
// still completes and every byte comes back, whether the writer asks for room first (as
// the relay does) or just writes.
TEST_F(QuicTransportTest, ManyConnectionsWritingAtOnceShareTheSendBudget) {
  auto echo = start_echo();
  auto addr = echo->address("listening ");
  ASSERT_FALSE(addr.empty()) << echo->output();
  constexpr int kConns = 80;
  constexpr std::size_t kBytes = 512 << 10;
  std::vector<std::vector<std::uint8_t>> sent(kConns), received(kConns);
  std::mt19937 rng(11);
  for (auto& s : sent) {
    s.resize(kBytes);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  }

  QuicTransport transport(kPath, pin());
  run([&]() -> asio::awaitable<void> {
    auto one = [&](int i) -> asio::awaitable<void> {
      auto dialed = co_await transport.dial(addr, Clock::now() + 20s);
      EXPECT_TRUE(dialed) << dialed.error().text();
      if (!dialed) co_return;
      auto conn = *dialed;
      const bool ask_room = i % 2 == 0;
      auto writer = [&]() -> asio::awaitable<void> {
        for (std::size_t off = 0; off < kBytes;) {
          std::size_t n = std::min<std::size_t>(kBytes - off, 32768);
          if (ask_room) {
            if (conn->write_room() == 0) {
              auto w = co_await conn->wait_write_room();
              EXPECT_TRUE(w) << w.error().text();
              if (!w) co_return;
            }
            n = std::min(n, std::max<std::size_t>(conn->write_room(), 1));
          }
          auto w = co_await conn->write(std::span(sent[i]).subspan(off, n));
          EXPECT_TRUE(w) << w.error().text();
          if (!w) co_return;
          off += n;
        }
        EXPECT_TRUE(co_await conn->close_write());
      };
      co_await asio::co_spawn(conn->executor(), writer() && read_to_end(*conn, received[i]),
                              asio::use_awaitable);
      conn->close();
    };
    auto ex = co_await asio::this_coro::executor;
    int finished = 0;
    for (int i = 0; i < kConns; ++i)
      asio::co_spawn(ex, one(i), [&](std::exception_ptr) { ++finished; });
    while (finished < kConns) co_await sleep_for(20ms);
  });
  for (int i = 0; i < kConns; ++i)
    EXPECT_TRUE(received[i] == sent[i]) << "connection " << i << ": received "
                                         << received[i].size() << " of " << kBytes;
}

// While the stream streams, bytes are gathered before the reader is woken (the rule is
// ReceiveQueue's); the session's timer still hands a piece that nothing follows to the
// waiting reader promptly, not at the read's deadline.
TEST_F(QuicTransportTest, HeldBytesReachAWaitingReaderWithNothingAfterThem) {
  with_echo([](ConnectionPtr conn) -> asio::awaitable<void> {
    const auto started = Clock::now();
    for (int i = 0; i < 10; ++i) {
      // Above ReceiveQueue::kStreaming, so every piece after the first is held.
      const std::vector<std::uint8_t> piece(5000, static_cast<std::uint8_t>(i));
      EXPECT_TRUE(co_await conn->write(piece));
      conn->set_read_deadline(Clock::now() + 2s);
      auto got = co_await read_ready(*conn, piece.size());
      EXPECT_EQ(got, piece) << "piece " << i;
      if (got != piece) co_return;
    }
    EXPECT_LT(Clock::now() - started, 2s);
  });
}

// A burst that streams takes the socket off the reactor and reads it on a timer (the rule is
// SocketPoller's); when the stream goes quiet it is watched again, and what comes after a
// pause still arrives.
TEST_F(QuicTransportTest, AfterAPolledBurstTheSocketIsWatchedAgain) {
  with_echo([](ConnectionPtr conn) -> asio::awaitable<void> {
    std::vector<std::uint8_t> burst(1 << 20);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i * 7);
    conn->set_read_deadline(Clock::now() + 5s);
    auto burst_writer = [&]() -> asio::awaitable<void> {
      for (std::size_t off = 0; off < burst.size(); off += 32768)
        EXPECT_TRUE(co_await conn->write(std::span(burst).subspan(off, 32768)));
    };
    std::vector<std::uint8_t> echoed, buf(8192);
    auto burst_reader = [&]() -> asio::awaitable<void> {
      while (echoed.size() < burst.size()) {
        auto n = co_await conn->read(buf);
        EXPECT_TRUE(n);
        if (!n) co_return;
        echoed.insert(echoed.end(), buf.begin(), buf.begin() + *n);
      }
    };
    co_await (burst_writer() && burst_reader());
    EXPECT_TRUE(echoed == burst);
    for (auto pause : {5ms, 50ms}) {
      co_await sleep_for(pause);
      conn->set_read_deadline(Clock::now() + 2s);
      co_await expect_echo(*conn);
    }
  });
}

// The node's session ticket lets the next dial of the same transport skip the certificate
// round; a transport of its own (another pin) starts afresh.
TEST_F(QuicTransportTest, LaterDialsResumeTheSessionOfTheirTransport) {
  auto echo = start_echo();
  auto addr = echo->address("listening ");
  ASSERT_FALSE(addr.empty()) << echo->output();
  QuicTransport transport(kPath, pin());
  QuicTransport separate(kPath, pin());
  run([&]() -> asio::awaitable<void> {
    for (auto* t : {&transport, &transport, &separate}) {
      auto dialed = co_await t->dial(addr, Clock::now() + 10s);
      EXPECT_TRUE(dialed) << dialed.error().text();
      if (!dialed) co_return;
      auto conn = *dialed;
      co_await expect_echo(*conn);
      conn->close();
      co_await sleep_for(100ms);
    }
  });
  std::vector<std::string> handshakes;
  for (std::size_t from = 0; handshakes.size() < 3;) {
    auto at = echo->find("handshake ", 5s, from);
    if (!at) break;
    handshakes.push_back(echo->line(*at));
    from = *at + 1;
  }
  EXPECT_EQ(handshakes, (std::vector<std::string>{"handshake resumed=false",
                                                  "handshake resumed=true",
                                                  "handshake resumed=false"}))
      << echo->output();
}

TEST_F(QuicTransportTest, DialFailuresCarryTheirPrefix) {
  // A UDP port that takes datagrams and never answers.
  asio::io_context silent_io;
  asio::ip::udp::socket silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  struct Case {
    const char* title;
    certs::PinnedCertificate pinned;
    std::string address;
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"no certificate to pin", {"", kName}, silent_addr,
       "failed to get TLS config: failed to decode server certificate", ErrorKind::other},
      {"address without port", pin(), "127.0.0.1", "failed to dial QUIC: address 127.0.0.1: "
       "missing port in address", ErrorKind::other},
      {"silent node", pin(), silent_addr, "failed to dial QUIC: context deadline exceeded",
       ErrorKind::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    QuicTransport transport(kPath, c.pinned);
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await transport.dial(c.address, Clock::now() + 500ms);
      EXPECT_FALSE(conn);
      if (conn) co_return;
      EXPECT_EQ(conn.error().text(), c.error);
      EXPECT_TRUE(conn.error().is(c.kind));
    });
  }
}

class QuicEchoPeer : public testing::EchoPeer {
 public:
  asio::awaitable<Result<ConnectionPtr>> dial() override {
    co_return co_await transport_.dial(address_, Clock::now() + 10s);
  }

 private:
  std::unique_ptr<Peer> echo_ = start_echo();
  std::string address_ = echo_->address("listening ");
  QuicTransport transport_{kPath, pin()};
};

INSTANTIATE_TEST_SUITE_P(
    Transport, ConnectionContract,
    ::testing::Values(ContractTarget{
        "quic", [] { return std::make_unique<QuicEchoPeer>(); },
        // The caller's deadlines hold (each operation bounds itself only further); written
        // bytes wait in the session's send queue; close_write() sends the stream's FIN.
        {.bounded_write_room = true, .half_close = true}}),
    testing::contract_name);

TEST(QuicTransport, IsRegisteredAsQuicWithItsPath) {
  auto t = make_quic_transport(kPath);
  EXPECT_EQ(t->protocol(), "quic");
  EXPECT_EQ(std::dynamic_pointer_cast<QuicTransport>(t)->path(), kPath);
}

}  // namespace
}  // namespace zarvex::transport::quic
