// Against a WebSocket server end written by hand, so that it can misbehave on purpose.
#include "core/internal/transport/ws/ws_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/testing/connection_contract.hpp"
#include "core/testing/loopback.hpp"

namespace zarvex::transport::ws {
namespace {

using testing::ConnectionContract;
using testing::ContractTarget;
using testing::LoopbackServer;
using testing::failure_text;
using testing::run_coro;
using testing::timed;
using testing::timed_out_at;
using tcp_socket = asio::ip::tcp::socket;
namespace ssl = asio::ssl;

// The values are WebSocket opcodes, the low four bits of a frame's first byte; those from 8 up are
// control frames. Zero is left out, so the op of a default Frame can mean "nothing received yet".
enum Op : std::uint8_t { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One frame as recv() returns it: the payload is already unmasked, and `masked` keeps whether the
// client had set the mask bit, which the protocol demands of each client frame.
struct Frame {
  std::uint8_t op = 0;
  bool masked = false;
  std::string payload;
};

// The server end of one WebSocket connection over a blocking stream (TCP or TLS).
template <typename Stream>
class Peer {
 public:
  explicit Peer(Stream& s) : s_(s) {}

  // Answers the opening handshake, `then` in the same write; returns the request's header.
  std::string accept(std::string_view then = {}) {
    // The header is read one byte at a time so that nothing past the blank line is taken from the
    // stream. There is no buffer here that could hand surplus bytes on to recv().
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      asio::read(s_, asio::buffer(&c, 1));
      head += c;
    }
    // 19 is the length of "Sec-WebSocket-Key: ", so `at` points to the value, which runs up to the
    // end of its line. The client takes the upgrade only if it gets back the Base64 of the SHA-1
    // over this value and the protocol's fixed suffix.
    auto at = head.find("Sec-WebSocket-Key: ") + 19;
    std::string key = head.substr(at, head.find("\r\n", at) - at) +
                      "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // A 20-byte digest becomes 28 Base64 characters, and EVP_EncodeBlock adds a terminating NUL,
    // so 29 of the 64 bytes are used and the array can be formatted as a C string.
    char accept_key[64] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept_key), digest, sizeof digest);
    write(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n{}",
                      accept_key, then));
    return head;
  }

  void send(std::uint8_t op, std::string_view payload) { write(frame(op, payload)); }
  // Builds one complete, unmasked frame, as a server sends it. It is static and writes nothing, so
  // a test can join several frames and pass them to accept() as its `then`.
  static std::string frame(std::uint8_t op, std::string_view payload) {
    // 0x80 is the FIN bit: each message goes out as a single frame, never in fragments.
    std::string f(1, static_cast<char>(0x80 | op));
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      // Sizes from 126 to 65535 take the marker 126 and two bytes, high byte first: 3000 is 0x0BB8
      // and goes out as 126, 0x0B, 0xB8.
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      // Larger sizes take the marker 127 and eight bytes, highest first. 524289, one byte above
      // kMaxMessageSize, is 0x80001: five zero bytes, then 0x08, 0x00, 0x01.
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    return f + std::string(payload);
  }
  void send_close(std::uint16_t code, std::string_view reason) {
    // A close frame's payload begins with the code in two bytes, high byte first: 1000 is 0x03E8,
    // sent as 0x03, 0xE8. The reason text follows directly.
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    send(kClose, p + std::string(reason));
  }

  // Blocks until one whole frame is in and returns it, control frames included; fragments are not
  // joined. The asio::read calls throw once the client has hung up, and that is what gets a
  // handler out of an endless receive loop.
  Frame recv() {
    std::uint8_t h[2];
    asio::read(s_, asio::buffer(h));
    Frame f{static_cast<std::uint8_t>(h[0] & 0x0f), (h[1] & 0x80) != 0, {}};
    std::uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      std::uint8_t ext[8];
      // A length field of 126 announces two more bytes and 127 eight, high byte first. The loop
      // shifts them together: 0x9C, 0x40 gives 0x9C << 8 | 0x40 = 40000.
      std::size_t n = len == 126 ? 2 : 8;
      asio::read(s_, asio::buffer(ext, n));
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    // The mask stays zero for an unmasked frame, so the XOR below leaves its payload as it came.
    // With a mask, byte i is XORed with mask[i % 4]: byte 5 uses mask[1].
    std::uint8_t mask[4] = {};
    if (f.masked) asio::read(s_, asio::buffer(mask));
    f.payload.resize(len);
    asio::read(s_, asio::buffer(f.payload));
    for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= mask[i % 4];
    return f;
  }

  void write(const std::string& bytes) { asio::write(s_, asio::buffer(bytes)); }
  // Discards what the client still sends until the stream fails. Handlers call it last because
  // returning drops the connection, which the client would see as an abnormal closure. The error
  // code keeps the expected hang-up from throwing.
  void wait_for_hang_up() {
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) s_.read_some(asio::buffer(buf), ec);
  }

 private:
  // Only borrowed: the socket or TLS stream has to outlive the Peer.
  Stream& s_;
};

using PlainPeer = Peer<tcp_socket>;

// The span borrows the characters, so they must stay alive until the write that uses them has
// finished. The callers pass literals.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Puts success and failure into one string, so that a single EXPECT_EQ covers both and a mismatch
// prints what really happened.
std::string error_text(const Result<std::size_t>& r) {
  return r ? fmt::format("read {} bytes", *r) : r.error().text();
}

// Reads until `want` bytes have come or the stream fails.
asio::awaitable<std::string> read_n(Connection& c, std::size_t want) {
  std::string out;
  std::vector<std::uint8_t> buf(want);
  while (out.size() < want) {
    // The buffer is cut to what is still missing, so bytes beyond `want` stay in the connection
    // for a later read. On a failure the short string is returned, and the caller's comparison
    // shows how far it got.
    auto n = co_await c.read(std::span(buf).first(want - out.size()));
    if (!n) break;
    out.append(buf.begin(), buf.begin() + *n);
  }
  co_return out;
}

TEST(WSTransport, MessagesReadAsOneStreamAndWritesGoOutAsMessages) {
  // 40000 bytes need the two-byte length form and do not fit the 32768-byte read buffer below, so
  // this message takes at least two reads. The pattern repeats only every 256 bytes, which makes
  // shifted or swapped pieces visible.
  std::string big(40000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string head;
  std::vector<Frame> got;
  LoopbackServer server([&](tcp_socket& s) {
    PlainPeer p(s);
    head = p.accept();
    p.send(kBinary, big);
    // An empty message must not surface as a read of 0 bytes: the client has to pass over it to
    // "next", and the check that every count is above 0 would catch it. "next" is a text message,
    // to show that both kinds feed the same stream.
    p.send(kBinary, "");
    p.send(kText, "next");
    // Exactly two frames are taken, one for each write. The default heartbeat of 8 s keeps the
    // client's own pings from turning up among them.
    for (int i = 0; i < 2; ++i) got.push_back(p.recv());
    p.wait_for_hang_up();
  });
  WSTransport transport("/api/v1/rpc/message");
  EXPECT_EQ(transport.protocol(), "ws");
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    auto c = *conn;
    EXPECT_EQ(c->remote_addr(), server.address());
    std::vector<std::uint8_t> buf(32768);
    std::vector<std::size_t> counts;
    std::string stream;
    while (stream.size() < big.size() + 4) {
      auto n = co_await c->read(buf);
      if (!n) co_return ADD_FAILURE() << n.error().text();
      counts.push_back(*n);
      stream.append(buf.begin(), buf.begin() + *n);
    }
    // Reads come in whatever pieces the frames arrive in, but never cross a message's end.
    EXPECT_EQ(counts.back(), 4u);
    EXPECT_TRUE(std::ranges::all_of(counts, [](std::size_t n) { return n > 0 && n <= 32768; }));
    EXPECT_EQ(stream, big + "next");
    EXPECT_EQ(co_await c->write(bytes("len!")), 4u);
    EXPECT_EQ(co_await c->write(bytes("payload")), 7u);
    c->close();
  });
  // `head` and `got` are filled by the handler, so the checks wait until it has finished. It does
  // finish, because close() above ends its wait_for_hang_up().
  ASSERT_TRUE(server.wait_handled(1));
  EXPECT_TRUE(head.starts_with("GET /api/v1/rpc/message HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: " + server.address() + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  ASSERT_EQ(got.size(), 2u);
  for (const auto& f : got) {
    EXPECT_EQ(f.op, kBinary);
    EXPECT_TRUE(f.masked);
  }
  EXPECT_EQ(got[0].payload, "len!");
  EXPECT_EQ(got[1].payload, "payload");
}

TEST(WSTransport, ReadFailuresNameTheCloseAndStay) {
  // `end` runs after one good message. The hang-up row does nothing there: the handler just
  // returns, and the lost connection is reported as 1006, a code that is never sent in a frame.
  // Codes 1000 and 1001 and the hang-up count as eof, 1011 as other.
  struct Row {
    const char* title;
    std::function<void(PlainPeer&)> end;
    const char* error;
    ErrorKind kind;
  } rows[] = {
      {"normal close", [](PlainPeer& p) { p.send_close(1000, ""); },
       "WebSocket读取异常: websocket: close 1000 (normal)", ErrorKind::eof},
      {"going away", [](PlainPeer& p) { p.send_close(1001, "bye"); },
       "websocket: close 1001 (going away): bye", ErrorKind::eof},
      {"server error", [](PlainPeer& p) { p.send_close(1011, "oops"); },
       "WebSocket读取异常: websocket: close 1011 (internal server error): oops",
       ErrorKind::other},
      {"hang-up", [](PlainPeer&) {}, "websocket: close 1006 (abnormal closure): unexpected EOF",
       ErrorKind::eof},
      {"oversized message",
       [](PlainPeer& p) { p.send(kBinary, std::string(kMaxMessageSize + 1, 'x')); },
       "websocket: read limit exceeded", ErrorKind::invalid},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.title);
    LoopbackServer server([&](tcp_socket& s) {
      PlainPeer p(s);
      p.accept();
      p.send(kBinary, "hi");
      r.end(p);
    });
    WSTransport transport("/");
    run_coro([&]() -> asio::awaitable<void> {
      auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
      if (!conn) co_return ADD_FAILURE() << conn.error().text();
      std::vector<std::uint8_t> buf(64);
      // The failure may already be waiting behind "hi", yet the message that came before it must
      // still be delivered.
      auto first = co_await (*conn)->read(buf);
      EXPECT_TRUE(first && *first == 2);
      // The second turn checks that the failure is kept: it must give the same text and kind
      // again, not a new error or a wait for data.
      for (int i = 0; i < 2; ++i) {
        auto n = co_await (*conn)->read(buf);
        EXPECT_EQ(error_text(n), r.error);
        if (!n) {
          EXPECT_EQ(n.error().kind(), r.kind);
        }
      }
      (*conn)->close();
    });
  }
}

TEST(WSTransport, AnswersPingsAndSendsItsOwn) {
  Frame pong, ping;
  LoopbackServer server([&](tcp_socket& s) {
    PlainPeer p(s);
    p.accept();
    p.send(kPing, "abc");
    // The pong and the first ping can come in either order. "ok" is sent only after both, so once
    // the client has read it the two frames are set and the checks at the end need no
    // wait_handled().
    while (pong.op == 0 || ping.op == 0) {
      auto f = p.recv();
      if (f.op == kPong) pong = f;
      if (f.op == kPing) ping = f;
    }
    p.send(kBinary, "ok");
    p.wait_for_hang_up();
  });
  WSTransport transport("/", WSTimeouts{.heartbeat = 100ms});
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    EXPECT_EQ(co_await read_n(**conn, 2), "ok");
    (*conn)->close();
  });
  EXPECT_EQ(pong.payload, "abc");
  EXPECT_EQ(ping.payload, "");
}

TEST(WSTransport, FramesThatCameWithTheHandshakesAnswerAreRead) {
  Frame pong;
  LoopbackServer server([&](tcp_socket& s) {
    PlainPeer p(s);
    // These frames can reach the client together with the handshake's answer, so bytes it read
    // past the header must go on to the frame reader. The ping in the middle must be answered
    // without leaving a trace in the 3001 bytes of data.
    p.accept(PlainPeer::frame(kBinary, std::string(3000, 'e')) + PlainPeer::frame(kPing, "p") +
             PlainPeer::frame(kBinary, "!"));
    pong = p.recv();
    p.wait_for_hang_up();
  });
  WSTransport transport("/");
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    EXPECT_EQ(co_await read_n(**conn, 3001), std::string(3000, 'e') + "!");
    (*conn)->close();
  });
  // The client may have both messages before the server has read the pong, so `pong` is looked at
  // only when the handler is through.
  ASSERT_TRUE(server.wait_handled(1));
  EXPECT_EQ(pong.op, kPong);
  EXPECT_EQ(pong.payload, "p");
}

TEST(WSTransport, PongsKeepAQuietTunnelAliveAndSilenceTimesItOut) {
  for (bool answer_pings : {true, false}) {
    SCOPED_TRACE(answer_pings ? "answering pings" : "silent");
    std::atomic<bool> done{false};
    LoopbackServer server([&](tcp_socket& s) {
      PlainPeer p(s);
      p.accept();
      auto until = Clock::now() + 700ms;
      // The time is checked only between frames; the client's ping every 100 ms brings recv()
      // back, so "late" leaves soon after 700 ms.
      while (Clock::now() < until) {
        auto f = p.recv();
        if (f.op == kPing && answer_pings) p.send(kPong, f.payload);
      }
      p.send(kBinary, "late");
      p.wait_for_hang_up();
    });
    // The server sends no data for 700 ms, more than twice the read time-out. Pongs about every
    // 100 ms keep moving the 300 ms limit forward, so "late" is read; without them the read fails
    // at 300 ms, long before "late".
    WSTransport transport("/", WSTimeouts{.read = 300ms, .heartbeat = 100ms});
    run_coro([&]() -> asio::awaitable<void> {
      auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
      if (!conn) co_return ADD_FAILURE() << conn.error().text();
      std::vector<std::uint8_t> buf(16);
      auto r = co_await timed((*conn)->read(buf));
      if (answer_pings) {
        EXPECT_EQ(error_text(r.result), "read 4 bytes");
      } else {
        EXPECT_TRUE(timed_out_at(r, 300ms)) << error_text(r.result);
      }
      (*conn)->close();
    });
  }
}

TEST(WSTransport, PongStuckBehindABlockedWriteFailsTheRead) {
  LoopbackServer server([&](tcp_socket& s) {
    PlainPeer p(s);
    p.accept();
    std::this_thread::sleep_for(200ms);  // the client's write is stuck by now
    p.send(kPing, "x");
    // Keeps the connection open and unread while the client waits; its read should fail about 500
    // ms in, far inside these 3 s.
    std::this_thread::sleep_for(3s);
  });
  // With an hour between heartbeats, the pong is the only control frame the client has to send, so
  // the time-out seen can only come from `control`.
  WSTransport transport("/", WSTimeouts{.write = 10s, .control = 300ms, .heartbeat = 1h});
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(server.address(), Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    auto c = *conn;
    // 32 << 20 is 32 MiB, meant to be far more than the socket buffers hold, so the write stays
    // stuck while the server does not read. The detached coroutine shares ownership of the buffer
    // and the connection, as it may outlast this one.
    auto big = std::make_shared<std::vector<std::uint8_t>>(32 << 20);
    asio::co_spawn(
        c->executor(),
        [c, big]() -> asio::awaitable<void> { co_await c->write(*big); }, asio::detached);
    std::vector<std::uint8_t> buf(16);
    auto r = co_await timed(c->read(buf));
    // The ping comes about 200 ms in; its pong gets 300 ms, not the write's 10 s.
    EXPECT_TRUE(timed_out_at(r, 300ms)) << error_text(r.result);
    c->close();
  });
}

TEST(WSTransport, FrontAddressOverIPv6KeepsTheNodeName) {
  std::string head;
  LoopbackServer server(
      [&](tcp_socket& s) {
        PlainPeer p(s);
        head = p.accept();
        p.send(kBinary, "v6");
        p.wait_for_hang_up();
      },
      "::1");
  WSTransport transport("/ws");
  transport.set_ws_ip("::1");
  // The name is never looked up: the address comes from ws_ip and only the port from here. The
  // remote address must therefore be the server's, while the Host header still carries this name.
  std::string node = fmt::format("node.test:{}", server.port());
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(node, Clock::now() + 5s);
    if (!conn) co_return ADD_FAILURE() << conn.error().text();
    EXPECT_EQ((*conn)->remote_addr(), server.address());
    EXPECT_EQ(co_await read_n(**conn, 2), "v6");
    (*conn)->close();
  });
  EXPECT_NE(head.find("\r\nHost: " + node + "\r\n"), std::string::npos) << head;
}

TEST(WSTransport, FailedHandshakesLeaveNothingOpen) {
  // Counts the server ends that saw the client close its socket: each handler gets there only when
  // its read_to_end() returns.
  std::atomic<int> hung_up{0};
  LoopbackServer refusing([&](tcp_socket& s) {
    testing::read_http_head(s);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")));
    testing::read_to_end(s);
    ++hung_up;
  });
  LoopbackServer silent([&](tcp_socket& s) {
    testing::read_to_end(s);
    ++hung_up;
  });
  WSTransport transport("/");
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await transport.dial(refusing.address(), Clock::now() + 5s);
    EXPECT_TRUE(failure_text(conn).starts_with("WebSocket连接失败: websocket: "))
        << failure_text(conn);
    // The TCP connect succeeds but no answer ever comes, so the caller's 300 ms deadline has to
    // end the dial, well before the 30 s handshake time-out.
    conn = co_await transport.dial(silent.address(), Clock::now() + 300ms);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().text(), "WebSocket连接失败: i/o timeout");
      EXPECT_EQ(conn.error().kind(), ErrorKind::timeout);
    }
  });
  // The servers may notice the close a little after dial() has returned, so this allows up to 100
  // × 10 ms, about one second.
  for (int i = 0; i < 100 && hung_up < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hung_up, 2);
}

// Each data message back as one; answers pings; ends at the client's close or hang-up.
void echo_messages(tcp_socket& s) {
  PlainPeer p(s);
  p.accept();
  for (;;) {
    auto f = p.recv();
    if (f.op == kClose) return;
    if (f.op == kPing) p.send(kPong, f.payload);
    // Text messages come back as binary too; pongs fall through all the checks and are dropped.
    if (f.op == kBinary || f.op == kText) p.send(kBinary, f.payload);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ConnectionContract,
    ::testing::Values(ContractTarget{
        "ws",
        [] { return std::make_unique<testing::LoopbackEchoPeer<WSTransport>>(echo_messages, "/"); },
        // Reads and writes set their own time-outs, a read that failed ends the reading (a
        // frame may have been cut), and WebSocket has no half-close.
        {.own_timeouts = true, .reads_end_at_timeout = true}}),
    testing::contract_name);

// A CA and a certificate for node.test (and the loopback addresses), made with the openssl
// command, trusted through SSL_CERT_FILE.
class WSSTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("ws-tls-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    std::string cmd = fmt::format(
        "cd {} && (openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Zarvex Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout node.key -out node.csr -subj /CN=node.test "
        "&& printf 'subjectAltName=DNS:node.test,IP:127.0.0.1,IP:::1\\n' > ext.cnf "
        "&& openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out node.pem -days 2 -extfile ext.cnf) > openssl.log 2>&1",
        dir_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  // A wss server end that answers with `reply` and records the server name and Host header.
  struct Server {
    // `loop` is declared after the members its handler uses, so they are built before it and
    // destroyed after it. Keep this order.
    ssl::context ctx{ssl::context::tls_server};
    std::string sni, head;
    LoopbackServer loop;
    // No client dials before the constructor ends, so the certificate is in place in time.
    explicit Server(const std::filesystem::path& dir)
        : loop([this](tcp_socket& s) { serve(s); }) {
      ctx.use_certificate_chain_file((dir / "node.pem").string());
      ctx.use_private_key_file((dir / "node.key").string(), ssl::context::pem);
    }
    void serve(tcp_socket& s) {
      ssl::stream<tcp_socket&> tls(s, ctx);
      boost::system::error_code ec;
      tls.handshake(ssl::stream_base::server, ec);
      // A client that refuses the certificate breaks off the handshake; the error code then ends
      // just this connection, and the server stays up for the next row.
      if (ec) return;
      // The result is null when the client sent no server name, and a std::string must not be
      // assigned a null pointer.
      if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name))
        sni = name;
      Peer<ssl::stream<tcp_socket&>> p(tls);
      head = p.accept();
      p.send(kBinary, "secure");
      p.wait_for_hang_up();
    }
  };
  std::unique_ptr<Server> start_server() { return std::make_unique<Server>(dir_); }

  static inline std::filesystem::path dir_;
};

TEST_F(WSSTransport, VerifiesTheNodeNameThroughAFrontAddress) {
  auto server = start_server();
  std::uint16_t port = server->loop.port();
  struct Row {
    std::string address;
    bool ws_tls;
    std::string error;  // empty: the dial succeeds
  } rows[] = {
      {fmt::format("node.test:{}", port), true, ""},
      {fmt::format("wss://node.test:{}", port), false, ""},
      {fmt::format("other.test:{}", port), true, "WebSocket连接失败: tls: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    WSTransport transport("/rpc");
    transport.set_ws_ip("127.0.0.1");
    transport.set_ws_tls(r.ws_tls);
    run_coro([&]() -> asio::awaitable<void> {
      auto conn = co_await transport.dial(r.address, Clock::now() + 5s);
      if (!r.error.empty()) {
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_TRUE(conn.error().text().starts_with(r.error)) << conn.error().text();
        }
        co_return;
      }
      if (!conn) co_return ADD_FAILURE() << conn.error().text();
      EXPECT_EQ(co_await read_n(**conn, 6), "secure");
      (*conn)->close();
    });
    if (r.error.empty()) {
      // Both strings were set before the server sent "secure", which the client has read by now,
      // so no further wait is needed.
      EXPECT_EQ(server->sni, "node.test");
      EXPECT_NE(server->head.find(fmt::format("\r\nHost: node.test:{}\r\n", port)),
                std::string::npos)
          << server->head;
    }
  }
}

}  // namespace
}  // namespace zarvex::transport::ws
