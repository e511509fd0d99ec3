/*
 * Pins the exact bytes of the node protocol and the behaviour of the dialer that speaks it. The
 * protocol tests compare encoded records, parsed replies and framed reads with literal bytes. The
 * dialer tests start a test node, open a tunnel to it through connect_through and judge the
 * Outcome, which gathers the error text, the requested pauses and the log lines. The pause
 * function returns at once, so the retry test does not wait for its pauses.
 */
#include "core/internal/client/tunnel_dialer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/internal/client/protocol.hpp"
#include "core/internal/transport/frame.hpp"
#include "core/pkg/stream/socket_connection.hpp"
#include "core/testing/loopback.hpp"
#include "core/testing/peer.hpp"

namespace zarvex::client {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using zarvex::testing::Peer;
using zarvex::testing::run_coro;

// Takes ints so that values such as 0xa5 and 's' mix in one list without casts; each is narrowed
// to a byte.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<std::uint8_t>(v.begin(), v.end());
}
std::vector<std::uint8_t> bytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}
std::vector<std::uint8_t> cat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The key travels as base64 text: 16 bytes give 24 characters, so its string header is 0xa0 + 24 =
// 0xb8.
TEST(NodeProtocol, HandshakeAndTargetBytes) {
  std::vector<std::uint8_t> key(16, 0xAB);
  auto hello = encode_handshake_request("tok", key);
  EXPECT_EQ(hello, cat({bytes({0x82, 0xa5}), bytes("token"), bytes({0xa3}), bytes("tok"),
                        bytes({0xaa}), bytes("random_key"), bytes({0xb8}),
                        bytes("q6urq6urq6urq6urq6urqw==")}));

  // Port 443 is 0x01bb behind a uint16 marker. The command and the protocol type keep the uint8
  // marker 0xcc although 1 and 0 would fit in a single byte, so an encoder that picks the shortest
  // form fails here.
  auto connect = encode_target_info({"example.com", 443, 1, 0});
  EXPECT_EQ(connect, cat({bytes({0x84, 0xa7}), bytes("address"), bytes({0xab}),
                          bytes("example.com"), bytes({0xa4}), bytes("port"),
                          bytes({0xcd, 0x01, 0xbb}), bytes({0xa7}), bytes("command"),
                          bytes({0xcc, 0x01}), bytes({0xad}), bytes("protocol_type"),
                          bytes({0xcc, 0x00})}));
  // The last 26 bytes are the two final entries: 1 + 7 + 2 for the command and 1 + 13 + 2 for the
  // protocol type.
  auto udp = encode_target_info({"1.2.3.4", 53, 3, 1});
  EXPECT_EQ(std::vector<std::uint8_t>(udp.end() - 26, udp.end()),
            cat({bytes({0xa7}), bytes("command"), bytes({0xcc, 0x03}), bytes({0xad}),
                 bytes("protocol_type"), bytes({0xcc, 0x01})}));

  // String headers by length: fixstr below 32, then str8, str16.
  struct Case {
    std::size_t len;
    std::vector<std::uint8_t> head;
  };
  // Both sides of each switch of form: 31 still fits the one-byte header (0xa0 + 31 = 0xbf), 32
  // needs a length byte, and 256 needs two, high byte first.
  for (const auto& c : {Case{31, {0xbf}}, Case{32, {0xd9, 32}}, Case{255, {0xd9, 255}},
                        Case{256, {0xda, 0x01, 0x00}}}) {
    // The address header starts at offset 9, after the map byte, the key's header byte and the
    // seven letters of "address".
    auto t = encode_target_info({std::string(c.len, 'a'), 1, 1, 0});
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin() + 9, t.begin() + 9 + c.head.size()), c.head)
        << c.len;
  }
}

TEST(NodeProtocol, HandshakeReplies) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    // Whether the bytes parse at all; a reply that parses can still carry a refusal.
    bool ok;
    bool success;
    std::string message;
  };
  // Two rows deserve care. In the oversized count a nested map claims 0xffff0000 entries with
  // seven bytes left, so parsing has to end in an error. In the skipped kinds an integer key holds
  // an array of a float64 and a one-byte binary; unless each is skipped by its exact length, the
  // message key after them is misread.
  const Case cases[] = {
      {"success first", cat({bytes({0x82, 0xa7}), bytes("success"), bytes({0xc3, 0xa7}),
                             bytes("message"), bytes({0xa2}), bytes("ok")}),
       true, true, "ok"},
      {"message first, extra key", cat({bytes({0x83, 0xa7}), bytes("message"), bytes({0xa3}),
                                        bytes("bad"), bytes({0xa1}), bytes("x"),
                                        bytes({0x92, 0x01, 0x02}), bytes({0xa7}),
                                        bytes("success"), bytes({0xc2})}),
       true, false, "bad"},
      {"not a map", bytes({0x93, 0x01, 0x02, 0x03}), false, false, ""},
      {"truncated", bytes({0x82, 0xa7, 's'}), false, false, ""},
      {"empty", {}, false, false, ""},
      {"count larger than the bytes", bytes({0x8a, 0xdf, 0xff, 0xff, 0, 0, 0, 0, 0, 0xff, 0xff,
                                             0xff, 0xff}),
       false, false, ""},
      {"unknown kinds skipped", cat({bytes({0x83, 0xa7}), bytes("success"), bytes({0xc3}),
                                     bytes({0x01, 0xdc, 0x00, 0x02, 0xcb}), bytes(std::string(8, 'x')),
                                     bytes({0xc4, 0x01, 0x00}), bytes({0xa7}), bytes("message"),
                                     bytes({0xa0})}),
       true, true, ""},
      {"success not a bool", cat({bytes({0x81, 0xa7}), bytes("success"), bytes({0x01})}), false,
       false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_handshake_response(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->success, c.success) << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
  }
}

// Frames through a real loopback socket, the sender writing in the pieces given.
Result<std::vector<std::uint8_t>> receive_after(std::vector<std::vector<std::uint8_t>> pieces) {
  // Replaced inside the coroutine; this text showing up in a failure means the body never got to
  // its end.
  Result<std::vector<std::uint8_t>> got = fail("not run");
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket out(ex);
    co_await out.async_connect(acc.local_endpoint(), asio::use_awaitable);
    auto in = co_await acc.async_accept(asio::use_awaitable);
    auto conn = std::make_shared<stream::SocketConnection>(std::move(in));
    for (auto& p : pieces) co_await asio::async_write(out, asio::buffer(p), asio::use_awaitable);
    // Ends the stream after the last piece, so a reader still waiting for promised bytes gets end
    // of file instead of hanging.
    out.shutdown(tcp::socket::shutdown_send);
    std::vector<std::uint8_t> payload;
    auto r = co_await transport::read_frame(*conn, payload, kMaxFrameSize);
    got = r ? Result<std::vector<std::uint8_t>>(std::move(payload)) : fail(r.error());
  });
  return got;
}

TEST(NodeProtocol, Frames) {
  // The four-byte length, high byte first, is cut in the middle, and so is the payload; the reader
  // has to join both.
  auto split = receive_after({bytes({0x00, 0x00}), bytes({0x00, 0x03, 'a'}), bytes("bc")});
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ(*split, bytes("abc"));

  // A zero length is a valid, empty frame, not an end of stream.
  EXPECT_EQ(receive_after({bytes({0, 0, 0, 0})})->size(), 0u);

  // 0x00100000 is 1048576, exactly the limit, which is still accepted.
  std::vector<std::uint8_t> max(kMaxFrameSize, 7);
  auto largest = receive_after({bytes({0x00, 0x10, 0x00, 0x00}), max});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kMaxFrameSize);

  // Only the header is sent, so the size error shows that the length is judged before any payload
  // is awaited; otherwise this would end as eof.
  auto too_big = receive_after({bytes({0x00, 0x10, 0x00, 0x01})});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "数据包过大: 1048577 字节");

  EXPECT_TRUE(receive_after({bytes({0x00, 0x00, 0x00, 0x05, 'a'})}).error().is(ErrorKind::eof));
}

// The test node on tcp; extra flags make it misbehave.
struct NodeFixture {
  // Port 0 lets the system choose, so fixtures can run side by side; the address really bound
  // comes from the node's own "listening tcp " line.
  explicit NodeFixture(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{ZARVEX_TEST_NODE, "-token", "good", "-tcp", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<Peer>(args);
    address = node->address("listening tcp ");
  }
  std::unique_ptr<Peer> node;
  std::string address;
};

struct Outcome {
  std::string error;  // empty on success
  // What the dialer asked to wait, in order.
  std::vector<TunnelDialer::Duration> pauses;
  std::vector<std::string> lines;
};

// Fills the configuration by hand, without read_config or check_usable, which is how an unknown
// protocol name can reach the dialer. A tunnel that opens is closed at once.
Outcome connect_through(const std::string& protocol, const std::string& server,
                        const std::string& token, socks5::Request req = {5, 1, 3, "localhost", 9}) {
  Outcome out;
  auto cfg = std::make_shared<config::Config>();
  cfg->log_level = "debug";
  cfg->client.protocol = protocol;
  cfg->client.server_addr = server;
  cfg->client.token = token;
  cfg->client.fakedns = json::Value(false);
  // The log sink and the pause function hold references to out, which is declared before them and
  // so outlives both.
  auto log = std::make_shared<logger::Logger>(
      cfg->log_level, [&out](std::string_view l) { out.lines.emplace_back(l); });
  // Parts is filled by position, so this list depends on the order of its fields; the omitted
  // setup_limit keeps its 30 seconds.
  TunnelDialer dialer({cfg, transport::make_factory({}, *log),
                       std::make_shared<doh::Resolver>(doh::Resolver::default_options()), {}, log,
                       [&out](TunnelDialer::Duration d) -> asio::awaitable<void> {
                         out.pauses.push_back(d);
                         co_return;
                       }});
  run_coro([&]() -> asio::awaitable<void> {
    auto r = co_await dialer.open_tunnel(req);
    if (!r) {
      out.error = r.error().text();
    } else {
      (*r)->close();
    }
  });
  return out;
}

TEST(TunnelDialer, FailureTexts) {
  NodeFixture plain;
  auto wrong = connect_through("tcp", plain.address, "bad");
  // Three layers in one text: the step's prefix, the refusal, and the reason the node gave.
  EXPECT_EQ(wrong.error, "握手认证失败: 认证失败: invalid token");

  auto unsupported = connect_through("carrier-pigeon", plain.address, "good");
  EXPECT_EQ(unsupported.error, "连接服务器失败: 不支持的传输协议: carrier-pigeon");

  NodeFixture huge({"-reply-frame-size", "1048577"});
  EXPECT_EQ(connect_through("tcp", huge.address, "good").error,
            "握手认证失败: 数据包过大: 1048577 字节");
  // One byte less than the refused reply, and the whole tunnel opens.
  NodeFixture largest({"-reply-frame-size", "1048576"});
  EXPECT_EQ(connect_through("tcp", largest.address, "good").error, "");
}

TEST(TunnelDialer, TargetRecordReachesTheNode) {
  NodeFixture n;
  EXPECT_EQ(connect_through("tcp", n.address, "good", {5, 1, 3, "localhost", 9}).error, "");
  // The node may log the record only after open_tunnel has returned, hence the time allowed.
  EXPECT_TRUE(n.node->find("target tcp localhost:9 via=tcp", 5000ms));
  EXPECT_EQ(connect_through("tcp", n.address, "good", {5, 3, 1, "127.0.0.1", 53}).error, "");
  EXPECT_TRUE(n.node->find("target udp 127.0.0.1:53 via=tcp", 5000ms));
}

TEST(TunnelDialer, NodeDownTakesThreeAttemptsWithGrowingPauses) {
  // A port nobody listens on.
  std::string dead;
  {
    // Binding to port 0 finds a free port, and leaving the scope closes it again, so the later
    // dial is refused.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  auto out = connect_through("tcp", dead, "good");
  // Three attempts have two gaps; no pause follows the last failure.
  EXPECT_EQ(out.pauses, (std::vector<TunnelDialer::Duration>{2s, 3s}));
  EXPECT_TRUE(out.error.starts_with("连接服务器失败: dial tcp " + dead + ": ")) << out.error;
  int retries = 0;
  for (const auto& l : out.lines) retries += l.find("[WARN] 连接失败 " + dead + "，重试 ") != std::string::npos;
  // The third failure is returned as the error instead of being logged as another retry.
  EXPECT_EQ(retries, 2);
}

}  // namespace
}  // namespace zarvex::client
