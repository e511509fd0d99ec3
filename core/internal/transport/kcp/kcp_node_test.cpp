// The kcp transport against the Go test node (kcp-go), through a forwarder that drops a
// deterministic share of datagrams both ways: the transfer must arrive intact, and the
// node's counters must show data rebuilt from our parity with no FEC errors, which only
// holds when our parity is the parity kcp-go computes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/internal/transport/kcp/kcp_transport.hpp"
#include "core/testing/lossy_forwarder.hpp"
#include "core/internal/transport/kcp/session.hpp"
#include "core/testing/loopback.hpp"
#include "core/testing/peer.hpp"

namespace zarvex::transport::kcp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using zarvex::testing::LossyForwarder;
using zarvex::testing::LoopbackServer;
using zarvex::testing::Peer;
using zarvex::testing::run_coro;
using udp = asio::ip::udp;


// "kcp snmp A=1 B=2 ..." to its counters.
std::map<std::string, std::uint64_t> snmp(const std::string& line) {
  std::map<std::string, std::uint64_t> out;
  // Skips the nine characters of "kcp snmp ", so the line has to begin with that prefix for the
  // pairs to be read from the right place.
  std::istringstream in(line.substr(std::string("kcp snmp ").size()));
  std::string kv;
  while (in >> kv) {
    auto eq = kv.find('=');
    // Words without an equals sign are passed over. A value that is not a number makes stoull
    // throw.
    if (eq != std::string::npos) out[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
  }
  return out;
}

// --- the node protocol, just enough to open one TCP relay --------------------------------

struct KeyStream {
  std::uint8_t key[16];
  // The byte depends on the position alone. With the key of open_tunnel, position 17 gives key[1]
  // ^ 17 = 8 ^ 17 = 25. Both indexes follow from pos % 256, so the stream repeats every 256 bytes.
  std::uint8_t at(std::uint64_t pos) const {
    std::size_t i = pos % (256 * 16);
    return static_cast<std::uint8_t>(key[i % 16] ^ (i % 256));
  }
  // XOR undoes itself, so the same call ciphers and deciphers. `pos` must be the offset of d's
  // first byte in its stream; a wrong offset garbles the data without any error.
  void xor_from(std::span<std::uint8_t> d, std::uint64_t pos) const {
    for (auto& b : d) b ^= at(pos++);
  }
};

std::vector<std::uint8_t> frame(std::vector<std::uint8_t> payload) {
  // The length prefix is big-endian and does not count its own four bytes: a payload of 300 bytes
  // starts with 0, 0, 1, 44.
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(payload.size() >> 24),
                              static_cast<std::uint8_t>(payload.size() >> 16),
                              static_cast<std::uint8_t>(payload.size() >> 8),
                              static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
void put_str(std::vector<std::uint8_t>& o, std::string_view s) {
  // The tag leaves five bits for the length, so 31 bytes is the limit. "random_key" gives 0xAA,
  // while a length of 32 would vanish into the tag bits.
  o.push_back(static_cast<std::uint8_t>(0xA0 | s.size()));  // fixstr: all ours are short
  o.insert(o.end(), s.begin(), s.end());
}

// Appends until `out` holds n bytes in total, so bytes already in it count towards n.
asio::awaitable<bool> read_n(ConnectionPtr c, std::vector<std::uint8_t>& out, std::size_t n) {
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < n) {
    // Asks for no more than is still missing, which leaves the bytes of a following message in the
    // connection.
    auto r = co_await c->read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) co_return false;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
  co_return true;
}

// Handshake with `token` and a CONNECT to 127.0.0.1:port; returns the cipher key.
asio::awaitable<std::optional<KeyStream>> open_tunnel(ConnectionPtr c, std::string token,
                                                      std::uint16_t port) {
  KeyStream ks{};
  // The bytes run 1, 8, 15 up to 106. The node learns them from b64, so the two must change
  // together.
  for (int i = 0; i < 16; ++i) ks.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string b64 = "AQgPFh0kKzI5QEdOVVxjag==";  // the 16 key bytes above
  // A MessagePack map of two pairs. It goes out unciphered, since it is what carries the key to
  // the node.
  std::vector<std::uint8_t> hs{0x82};
  put_str(hs, "token");
  put_str(hs, token);
  put_str(hs, "random_key");
  hs.push_back(0xB8);  // fixstr of 24 characters
  hs.insert(hs.end(), b64.begin(), b64.end());
  if (!co_await c->write(frame(hs))) co_return std::nullopt;

  std::vector<std::uint8_t> head;
  if (!co_await read_n(c, head, 4)) co_return std::nullopt;
  // The reverse of the prefix frame() writes. The prefix is read as plain bytes; the keystream
  // covers only what follows it.
  std::size_t len = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 |
                    std::size_t{head[2]} << 8 | head[3];
  std::vector<std::uint8_t> reply;
  if (!co_await read_n(c, reply, len)) co_return std::nullopt;
  ks.xor_from(reply, 0);
  const std::string ok = "success";
  // Looks for the word anywhere in the reply instead of parsing the map. A mismatch fails the test
  // but the coroutine goes on.
  EXPECT_NE(std::search(reply.begin(), reply.end(), ok.begin(), ok.end()), reply.end());

  std::vector<std::uint8_t> target{0x84};
  put_str(target, "address");
  put_str(target, "127.0.0.1");
  put_str(target, "port");
  // 0xCD marks a 16-bit big-endian integer: port 8080 becomes 0xCD, 0x1F, 0x90.
  target.insert(target.end(), {0xCD, static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port)});
  put_str(target, "command");
  target.insert(target.end(), {0xCC, 1});
  put_str(target, "protocol_type");
  target.insert(target.end(), {0xCC, 0});
  // Ciphered before framing, so the length stays readable, and from position 0.
  ks.xor_from(target, 0);
  if (!co_await c->write(frame(target))) co_return std::nullopt;
  co_return ks;
}

TEST(KCPNode, TransferThroughLossyPathIsIntactAndNodeRebuildsFromOurParity) {
  // The target: echoes everything back.
  LoopbackServer echo(zarvex::testing::echo_until_end);
  auto echo_port = static_cast<std::uint16_t>(std::stoi(echo.address().substr(echo.address().rfind(':') + 1)));

  // Port 0 lets the system choose a free port, which is then taken from the line the node prints.
  Peer node({ZARVEX_TEST_NODE, "-kcp", "127.0.0.1:0", "-token", "kcp-test-token"});
  std::string listening = node.address("listening kcp ");
  ASSERT_FALSE(listening.empty()) << "the test node did not start";
  auto node_port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));

  // 2 of every 29 datagrams lost each way (6.9 %), never two in a row.
  LossyForwarder fwd(udp::endpoint(asio::ip::make_address("127.0.0.1"), node_port),
                     LossyForwarder::every(29, {7, 19}));
  // Dialing the forwarder and not the node is what puts the losses in the path.
  std::string via = net::join_host_port("127.0.0.1", fwd.endpoint().port());

  std::mt19937 rng(11);
  std::vector<std::uint8_t> body(6 << 20);
  for (auto& b : body) b = static_cast<std::uint8_t>(rng());

  KCPOptions options;
  options.read_timeout = options.write_timeout = 20s;  // a stuck run fails, not hangs
  KCPTransport transport(options);
  run_coro([&]() -> asio::awaitable<void> {
    auto dialed = co_await transport.dial(via, Clock::now() + 30s);
    // EXPECT with co_return, because ASSERT expands to a plain return, which a coroutine cannot
    // contain.
    EXPECT_TRUE(dialed) << dialed.error().text();
    if (!dialed) co_return;
    auto c = *dialed;
    auto ks = co_await open_tunnel(c, "kcp-test-token", echo_port);
    EXPECT_TRUE(ks);
    if (!ks) co_return;

    auto send = [&]() -> asio::awaitable<bool> {
      std::vector<std::uint8_t> chunk;
      for (std::size_t off = 0; off < body.size(); off += 32768) {
        std::size_t n = std::min<std::size_t>(32768, body.size() - off);
        chunk.assign(body.begin() + static_cast<long>(off),
                     body.begin() + static_cast<long>(off + n));
        // The chunk is a copy, so `body` stays plain for the comparison. Passing `off` continues
        // one keystream over all chunks, starting again from 0 after the CONNECT message.
        ks->xor_from(chunk, off);
        auto w = co_await c->write(chunk);
        EXPECT_TRUE(w) << w.error().text();
        if (!w) co_return false;
      }
      co_return true;
    };
    std::vector<std::uint8_t> back;
    // Both run at once because the echo returns while sending goes on; reading only afterwards
    // could fill the buffers on the way and stall the writes. A false result from one side does
    // not cancel the other.
    auto [sent, got] = co_await (send() && read_n(c, back, body.size()));
    EXPECT_TRUE(sent && got);
    ks->xor_from(back, 0);
    EXPECT_TRUE(back == body) << "the echo differs from what was sent";
    c->close();
  });

  // Taken before the signal, so that even an immediate answer lies past the mark.
  std::size_t mark = node.line_count();
  node.signal(SIGUSR1);
  auto at = node.find("kcp snmp ", 20s, mark);
  auto counters = snmp(at ? node.line(*at) : std::string());
  ASSERT_FALSE(counters.empty());
  std::cout << "node: FECRecovered=" << counters["FECRecovered"]
            << " FECErrs=" << counters["FECErrs"] << " FECParityShards="
            << counters["FECParityShards"] << " RetransSegs=" << counters["RetransSegs"]
            << "; forwarder dropped " << fwd.dropped(0) << " up, " << fwd.dropped(1)
            << " down\n";
  // Shows that the path really was lossy. At 2 in 29, more than 100 drops take over 1,450
  // datagrams.
  EXPECT_GT(fwd.dropped(0), 100u);
  // A counter missing from the line reads as 0 through operator[], which fails this check and the
  // next.
  EXPECT_GT(counters["FECParityShards"], 0u);
  EXPECT_GT(counters["FECRecovered"], 0u);
  EXPECT_EQ(counters["FECErrs"], 0u);
}

}  // namespace
}  // namespace zarvex::transport::kcp
