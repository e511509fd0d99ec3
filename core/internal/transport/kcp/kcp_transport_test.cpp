#include "core/internal/transport/kcp/kcp_transport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <random>
#include <thread>

#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/internal/transport/kcp/fec.hpp"
#include "core/testing/lossy_forwarder.hpp"
#include "core/internal/transport/kcp/segment.hpp"
#include "core/internal/transport/kcp/session.hpp"
#include "core/testing/connection_contract.hpp"
#include "core/testing/loopback.hpp"

namespace zarvex::transport::kcp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using zarvex::testing::ConnectionContract;
using zarvex::testing::ContractTarget;
using zarvex::testing::LossyForwarder;
using zarvex::testing::run_coro;
using zarvex::testing::timed;
using zarvex::testing::timed_out_at;
using udp = asio::ip::udp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& x : v) x = static_cast<std::uint8_t>(r());
  return v;
}

asio::awaitable<bool> write_all(ConnectionPtr c, const std::vector<std::uint8_t>& data) {
  for (std::size_t off = 0; off < data.size();) {
    std::size_t n = std::min<std::size_t>(32768, data.size() - off);
    auto w = co_await c->write(std::span(data).subspan(off, n));
    EXPECT_TRUE(w) << w.error().text();
    if (!w) co_return false;
    off += n;
  }
  co_return true;
}

asio::awaitable<std::vector<std::uint8_t>> read_exactly(ConnectionPtr c, std::size_t want) {
  std::vector<std::uint8_t> got, buf(32768);
  while (got.size() < want) {
    auto n = co_await c->read(buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return got;
}

// Both ends of one conversation; the client reaches the peer through `via` when given.
struct Pair {
  ConnectionPtr client, peer;
};
Pair open_pair(asio::any_io_executor ex, const KCPOptions& o,
               std::optional<udp::endpoint> via = {},
               std::unique_ptr<LossyForwarder>* forwarder = nullptr,
               LossyForwarder::DropRule drop = {}) {
  udp::socket a(ex, udp::endpoint(kLoopback, 0)), b(ex, udp::endpoint(kLoopback, 0));
  auto a_ep = a.local_endpoint(), b_ep = b.local_endpoint();
  udp::endpoint client_to = b_ep, peer_to = a_ep;
  if (forwarder) {
    // The forwarder's back socket is what the peer sees; learn it from the first datagram
    // by opening the peer towards it.
    *forwarder = std::make_unique<LossyForwarder>(b_ep, std::move(drop));
    client_to = (*forwarder)->endpoint();
    peer_to = (*forwarder)->back_endpoint();
  } else if (via) {
    client_to = *via;
  }
  auto c = open_conversation(std::move(a), client_to, 0x5EED, o);
  auto p = open_conversation(std::move(b), peer_to, 0x5EED, o);
  EXPECT_TRUE(c && p);
  return {*c, *p};
}

TEST(KCPTransport, ManyMegabytesArriveIntactBothWaysThroughALossyPath) {
  // 2 of every 23 datagrams dropped in each direction (8.7 %), the same ones every run.
  std::unique_ptr<LossyForwarder> fwd;
  auto up = pattern(4 << 20, 1), down = pattern(1 << 20, 2);
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, peer] =
        open_pair(ex, {}, {}, &fwd, LossyForwarder::every(23, {5, 17}));
    auto [sent_up, got_up, sent_down, got_down] = co_await (
        write_all(client, up) && read_exactly(peer, up.size()) && write_all(peer, down) &&
        read_exactly(client, down.size()));
    EXPECT_TRUE(sent_up && sent_down);
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    auto at_peer = fec_stats(*peer);
    EXPECT_GT(at_peer.recovered, 0u);  // parity rebuilt lost data before KCP resent it
    EXPECT_EQ(at_peer.errors, 0u);
    EXPECT_GT(fec_stats(*client).recovered, 0u);
    client->close();
    peer->close();
  });
  EXPECT_GT(fwd->dropped(0), 0u);
  EXPECT_GT(fwd->dropped(1), 0u);
}

// More tunnels writing at once than the process's budget of queued segments holds: each waits
// its turn for room the others free, and nothing stalls or mixes.
TEST(KCPTransport, ManyTunnelsWritingAtOnceShareTheQueueBudget) {
  constexpr int kTunnels = 24;
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto one = [&](int i) -> asio::awaitable<bool> {
      auto [client, peer] = open_pair(ex, {});
      auto data = pattern(1 << 20, static_cast<std::uint32_t>(i));
      auto [sent, got] = co_await (write_all(client, data) && read_exactly(peer, data.size()));
      client->close();
      peer->close();
      co_return sent && got == data;
    };
    using Op = decltype(asio::co_spawn(ex, one(0), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < kTunnels; ++i) ops.push_back(asio::co_spawn(ex, one(i), asio::deferred));
    auto [order, errors, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    EXPECT_EQ(std::count(results.begin(), results.end(), true), kTunnels);
  });
}

// The node learns the conversation number from the first datagram, as kcp-go's listener does.
TEST(KCPTransport, DialSendsNothingUntilWrittenAndUsesARandomConversation) {
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket node(ex, udp::endpoint(kLoopback, 0));
    KCPTransport transport;
    EXPECT_EQ(transport.protocol(), "kcp");
    auto dialed = co_await transport.dial(
        net::join_host_port("127.0.0.1", node.local_endpoint().port()), Clock::now() + 1s);
    EXPECT_TRUE(dialed) << dialed.error().text();
    if (!(dialed)) co_return;
    auto c = *dialed;
    EXPECT_EQ(c->remote_addr(), net::join_host_port("127.0.0.1", node.local_endpoint().port()));
    EXPECT_FALSE(c->local_addr().empty());
    node.non_blocking(true);
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint from;
    boost::system::error_code ec;
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    node.receive_from(asio::buffer(buf), from, 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a dial sent a datagram";

    auto hello = pattern(5000, 3);
    EXPECT_TRUE(co_await c->write(hello));
    node.non_blocking(false);
    std::size_t n = node.receive_from(asio::buffer(buf), from);
    auto packet = parse_fec_packet(std::span(buf).first(n));
    EXPECT_TRUE(packet);
    if (!(packet)) co_return;
    EXPECT_EQ(packet->type, kFecTypeData);
    EXPECT_EQ(packet->seqid, 0u);
    EXPECT_LE(n, 1350u);
    auto seg = parse_segment(packet->payload);
    EXPECT_TRUE(seg);
    if (!(seg)) co_return;

    // The node takes the conversation from there; the datagram it read is resent by KCP.
    auto node_conn = open_conversation(std::move(node), from, seg->header.conv, {});
    EXPECT_TRUE(node_conn);
    if (!(node_conn)) co_return;
    auto got = co_await read_exactly(*node_conn, hello.size());
    EXPECT_TRUE(got == hello);
    c->close();
    (*node_conn)->close();

    auto again = co_await transport.dial(
        net::join_host_port("127.0.0.1", 9), Clock::now() + 1s);  // nobody there: still fine
    EXPECT_TRUE(again);
    if (!(again)) co_return;
    (*again)->close();
  });
}

TEST(KCPTransport, DialRefusesAddressesItCannotUse) {
  run_coro([&]() -> asio::awaitable<void> {
    KCPTransport transport;
    for (std::string bad : {"127.0.0.1", "127.0.0.1:99999", "[::1"}) {
      auto c = co_await transport.dial(bad, Clock::now() + 1s);
      EXPECT_FALSE(c) << bad;
    }
  });
}

// A silent node: each read gives up after the read time-out, each write after the write
// time-out, and KCP's own dead-link detection ends the connection.
TEST(KCPTransport, SilentNodeTimesOutAndEndsAsADeadLink) {
  KCPOptions o;
  o.read_timeout = 300ms;
  o.write_timeout = 300ms;
  o.dead_link = 4;  // resends at 200, 500 and 950 ms: dead after about a second
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket silent(ex, udp::endpoint(kLoopback, 0));
    udp::socket mine(ex, udp::endpoint(kLoopback, 0));
    auto c = *open_conversation(std::move(mine), silent.local_endpoint(), 1, o);

    std::vector<std::uint8_t> buf(100);
    auto r = co_await timed(c->read(buf));
    EXPECT_TRUE(timed_out_at(r, 300ms));

    // More than the send window holds: the write waits for acks that never come.
    auto big = pattern(1100 * 1318, 4);
    auto w = co_await timed(c->write(big));
    EXPECT_TRUE(timed_out_at(w, 300ms));

    asio::steady_timer t(ex, 2s);
    co_await t.async_wait(asio::use_awaitable);
    auto dead = co_await c->read(buf);
    EXPECT_FALSE(dead);
    if ((dead)) co_return;
    EXPECT_EQ(dead.error().text(), "kcp: link dead: the node stopped acknowledging");
    auto dead_w = co_await c->write(buf);
    EXPECT_FALSE(dead_w);
    if ((dead_w)) co_return;
    EXPECT_EQ(dead_w.error().text(), dead.error().text());
    c->close();
  });
}

// A burst of a whole window from the node must not overflow the socket: the buffers are
// raised as far as the kernel allows (it doubles the value and caps it at *mem_max).
TEST(KCPTransport, SocketBuffersHoldAWholeWindow) {
  auto limit = [](const char* path) {
    long v = 0;
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fscanf(f, "%ld", &v) != 1) v = 0;
      std::fclose(f);
    }
    return v;
  };
  long rmem_max = limit("/proc/sys/net/core/rmem_max");
  long wmem_max = limit("/proc/sys/net/core/wmem_max");
  asio::io_context io;
  KCPOptions o;
  udp::socket s(io, udp::endpoint(kLoopback, 0));
  int fd = s.native_handle();
  auto c = open_conversation(std::move(s), udp::endpoint(kLoopback, 9), 1, o);
  ASSERT_TRUE(c);
  auto get = [fd](int name) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &v, &len), 0);
    return long{v};
  };
  if (rmem_max > 0) {
    EXPECT_EQ(get(SO_RCVBUF), 2 * std::min<long>(o.socket_buffer, rmem_max));
  }
  if (wmem_max > 0) {
    EXPECT_EQ(get(SO_SNDBUF), 2 * std::min<long>(o.socket_buffer, wmem_max));
  }
  (*c)->close();
  io.run();
}

// The node's side of each dial: a UDP socket of its own, which takes the conversation number
// from the first datagram as kcp-go's listener does and sends back what the conversation
// carries. Runs on a thread of its own.
class KcpEchoPeer : public zarvex::testing::EchoPeer {
 public:
  KcpEchoPeer() : thread_([this] { io_.run(); }) {}
  ~KcpEchoPeer() override {
    asio::post(io_, [this] {
      for (auto& s : waiting_) s->close();
      for (auto& c : conversations_) c->close();
      conversations_.clear();  // a session's deadline timers go with it
      work_.reset();
    });
    thread_.join();
  }

  asio::awaitable<Result<ConnectionPtr>> dial() override {
    auto socket = std::make_shared<udp::socket>(io_, udp::endpoint(kLoopback, 0));
    auto address = net::join_host_port("127.0.0.1", socket->local_endpoint().port());
    asio::co_spawn(io_, serve(socket), asio::detached);
    co_return co_await transport_.dial(address, Clock::now() + 1s);
  }

 private:
  asio::awaitable<void> serve(std::shared_ptr<udp::socket> socket) {
    waiting_.push_back(socket);
    auto [ec] = co_await socket->async_wait(udp::socket::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed before the client wrote
    // Peeked: the conversation reads the datagram itself.
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint from;
    std::size_t n = socket->receive_from(asio::buffer(buf), from, udp::socket::message_peek, ec);
    if (ec) co_return ADD_FAILURE() << ec.message();
    auto packet = parse_fec_packet(std::span(buf).first(n));
    if (!packet) co_return ADD_FAILURE() << packet.error().text();
    auto seg = parse_segment(packet->payload);
    if (!seg) co_return ADD_FAILURE() << seg.error().text();
    auto conv = open_conversation(std::move(*socket), from, seg->header.conv, {});
    if (!conv) co_return ADD_FAILURE() << conv.error().text();
    conversations_.push_back(*conv);
    std::vector<std::uint8_t> data(65536);
    for (;;) {
      auto r = co_await (*conv)->read(data);
      if (!r || !co_await (*conv)->write(std::span(data).first(*r))) break;
    }
    (*conv)->close();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::shared_ptr<udp::socket>> waiting_;  // on the peer's thread, as the rest
  std::vector<ConnectionPtr> conversations_;
  KCPTransport transport_;
  std::thread thread_;  // last: starts once the rest is in place
};

INSTANTIATE_TEST_SUITE_P(
    Transport, ConnectionContract,
    ::testing::Values(ContractTarget{
        "kcp", [] { return std::make_unique<KcpEchoPeer>(); },
        // Reads and writes set their own time-outs; segments wait in a window of their own;
        // KCP has no end of stream.
        {.own_timeouts = true, .bounded_write_room = true}}),
    zarvex::testing::contract_name);

}  // namespace
}  // namespace zarvex::transport::kcp
