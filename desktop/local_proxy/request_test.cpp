/*
 * Checks two byte-level parsers against input that arrives in arbitrary pieces: the proxy client's
 * request head and the SOCKS5 messages. For requests, read_split plays the connection by calling
 * parse_proxy_request on a growing buffer, and a table of inputs runs through it at each possible
 * split, so the outcome must not depend on where a read happened to end. The SOCKS5 tests compare
 * encoded requests with literal bytes, then feed the reply parser each shorter prefix before the
 * whole reply. The tests share no state.
 */
#include "desktop/local_proxy/request.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/local_proxy/socks5_codec.hpp"

namespace quorvane::local_proxy {
namespace {

using S = ProxyRequestStatus;

// The span borrows the characters, so the text must outlive the parse call. The length comes from
// the view, not from a terminating NUL.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds `input` as the proxy reads it: in two pieces, split at every byte, each prefix parsed
// until the request is decided; the client then ends its sending.
ProxyRequest read_split(std::string_view input, std::size_t split) {
  // A split of 0 makes the first piece empty, and a split at input.size() delivers everything in
  // the first piece.
  std::string received(input.substr(0, split));
  auto r = parse_proxy_request(bytes_of(received), false);
  // A decision made on a prefix is final here. A parser that settled too early, say after "Host:
  // h:8" of a longer port, would therefore show up as a wrong port or head size.
  if (r.status != S::need_more) return r;
  received = input;
  r = parse_proxy_request(bytes_of(received), false);
  if (r.status != S::need_more) return r;
  // The same bytes again, with only the end flag changed: this is how a request that is still
  // undecided gets its answer.
  return parse_proxy_request(bytes_of(received), true);
}

// One table row. For a status other than connect or plain, host and port are fillers ("" and 0)
// that the loop doesn't compare.
struct Case {
  const char* title;
  std::string input;
  S status;
  std::string host;
  std::uint16_t port;
};

// The head runs to the first empty line, or is the whole input when it has none.
std::size_t head_of(const std::string& input) {
  // The result counts the empty line itself. For the row with early bytes, the request line is 32
  // bytes long, so the head is 32 + 4 = 36 and the five bytes of HELLO stay outside it.
  const auto crlf = input.find("\r\n\r\n");
  if (crlf != std::string::npos) return crlf + 4;
  const auto lf = input.find("\n\n");
  return lf == std::string::npos ? input.size() : lf + 2;
}

TEST(ProxyRequest, TableSplitAtEveryByte) {
  // The rows pin the port fallbacks: a CONNECT port that is absent, not a number or outside 16
  // bits becomes 443, so 65535 is kept and 65536 is not, while a Host line without a port gives
  // 80. Brackets are dropped around an IPv6 address but kept around a name.
  const std::vector<Case> cases = {
      {"CONNECT with a Host line", "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       S::connect, "example.com", 443},
      {"CONNECT keeps early bytes outside the head",
       "CONNECT example.com:443 HTTP/1.1\r\n\r\nHELLO", S::connect, "example.com", 443},
      {"CONNECT without a colon", "CONNECT example.com HTTP/1.1\r\n\r\n", S::connect,
       "example.com", 443},
      {"CONNECT ending in a colon", "CONNECT h: HTTP/1.1\r\n\r\n", S::connect, "h", 443},
      {"CONNECT colon and a letter", "CONNECT h:x HTTP/1.1\r\n\r\n", S::connect, "h", 443},
      {"CONNECT port 70000", "CONNECT h:70000 HTTP/1.1\r\n\r\n", S::connect, "h", 443},
      {"CONNECT port -1", "CONNECT h:-1 HTTP/1.1\r\n\r\n", S::connect, "h", 443},
      {"CONNECT port +8443", "CONNECT h:+8443 HTTP/1.1\r\n\r\n", S::connect, "h", 8443},
      {"CONNECT port 65535", "CONNECT h:65535 HTTP/1.1\r\n\r\n", S::connect, "h", 65535},
      {"CONNECT port 65536", "CONNECT h:65536 HTTP/1.1\r\n\r\n", S::connect, "h", 443},
      {"CONNECT bracketed IPv6 goes as an address", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n",
       S::connect, "2001:db8::1", 8443},
      {"CONNECT bracketed IPv6 without a port", "CONNECT [::1] HTTP/1.1\r\n\r\n", S::connect,
       "::1", 443},
      {"CONNECT brackets around a name stay", "CONNECT [a.test]:8443 HTTP/1.1\r\n\r\n",
       S::connect, "[a.test]", 8443},
      {"Host bracketed IPv6", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", S::plain,
       "2001:db8::1", 8080},
      {"Host bracketed IPv6 without a port", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", S::plain,
       "::1", 80},
      {"lower-case connect is plain, no Host", "connect h:443 HTTP/1.1\r\n\r\n", S::bad_request,
       "", 0},
      {"GET absolute URI, Host without port",
       "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: x\r\n\r\n",
       S::plain, "example.com", 80},
      {"Host in capitals, spaces, port 8080", "GET / HTTP/1.1\r\nHOST:   Example.com:8080  \r\n\r\n",
       S::plain, "Example.com", 8080},
      {"Host value ending in a colon", "GET / HTTP/1.1\r\nHost: h:\r\n\r\n", S::plain, "h", 80},
      {"HTTP/1.0 absolute URI without Host", "GET http://example.com/ HTTP/1.0\r\n\r\n",
       S::bad_request, "", 0},
      {"space before the colon is not a Host line", "GET / HTTP/1.1\r\nHost : h\r\n\r\n",
       S::bad_request, "", 0},
      {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", S::bad_request, "", 0},
      {"two words: no reply", "GET /\r\n\r\n", S::ignore, "", 0},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: h:81\n\n", S::plain, "h", 81},
      {"body line host: after the head does not decide",
       "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nhost: evil", S::bad_request, "", 0},
      {"first Host line wins", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", S::plain, "a",
       80},
      {"https target would go in clear", "GET https://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
       S::bad_request, "", 0},
      {"ftp target", "GET ftp://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", S::bad_request, "", 0},
      {"scheme in capitals is still http", "GET HTTP://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
       S::plain, "a.test", 80},
      {"folded header line", "GET / HTTP/1.1\r\nHost: a.test\r\nX: 1\r\n 2\r\n\r\n",
       S::bad_request, "", 0},
      {"folded line in a CONNECT", "CONNECT a.test:443 HTTP/1.1\r\nX: 1\r\n\t2\r\n\r\n",
       S::bad_request, "", 0},
      {"Unicode white space between words", "GET\xE3\x80\x80/\xC2\xA0HTTP/1.1\r\nHost: h\r\n\r\n",
       S::plain, "h", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::size_t head = head_of(c.input);
    // The bound is inclusive so that the unsplit input is tried as well: n bytes give n + 1 runs.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      const auto r = read_split(c.input, split);
      // A wrong status ends the whole test here, since host and port would mean little after it;
      // the checks below let the loop go on.
      ASSERT_EQ(r.status, c.status);
      // Compared for refused and ignored requests too, so the parser has to report the head's size
      // whatever it decides.
      EXPECT_EQ(r.head_size, head);
      if (c.status == S::connect || c.status == S::plain) {
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
      }
    }
  }
}

TEST(ProxyRequest, UnfinishedHeadIsDecidedWhenComplete) {
  // The client ended its sending (or filled the limit) before the empty line.
  EXPECT_EQ(parse_proxy_request(bytes_of("GET / HTTP/1.1\r\nHost: h:90"), false).status,
            S::need_more);
  // Without the end flag "h:90" could still grow into "h:9000", so the parser must wait. Once the
  // client has finished, the unterminated last line counts as a complete Host line and the port is
  // 90.
  const auto r = parse_proxy_request(bytes_of("GET / HTTP/1.1\r\nHost: h:90"), true);
  EXPECT_EQ(r.status, S::plain);
  EXPECT_EQ(r.port, 90);
  EXPECT_EQ(parse_proxy_request(bytes_of("GET / HTTP/1.1\r\n"), true).status, S::bad_request);
  EXPECT_EQ(parse_proxy_request(bytes_of(""), true).status, S::ignore);
  // An empty line with nothing before it is already a complete head, so it is decided without the
  // end flag, with the same result as no input at all.
  EXPECT_EQ(parse_proxy_request(bytes_of("\r\n\r\n"), false).status, S::ignore);
}

TEST(ProxyRequest, InvalidUtf8InTheTargetBecomesReplacementCharacters) {
  // 0xFF can't occur in UTF-8, and 0xC3 starts a two-byte sequence that "z" doesn't continue. Each
  // becomes its own U+FFFD (EF BF BD), and the "z" must survive.
  const auto r = parse_proxy_request(bytes_of("CONNECT a\xFF\xC3z:1 HTTP/1.1\r\n\r\n"), false);
  EXPECT_EQ(r.status, S::connect);
  EXPECT_EQ(r.host, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(Socks5Codec, ConnectRequestsByHostKind) {
  EXPECT_EQ(*socks5::encode_connect("127.0.0.1", 80),
            (std::vector<std::uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
  const auto v6 = *socks5::encode_connect("::1", 443);
  // 22 is 4 bytes of header, 16 of address and 2 of port. The size is asserted because the next
  // lines index into the vector.
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  // The address fills bytes 4 to 19, so the final 1 of ::1 lands at index 19.
  EXPECT_EQ(v6[19], 1);
  // The encoder doesn't strip brackets: "[::1]" isn't an address to it and goes out as a five-byte
  // domain name. Brackets have to be gone before this call, as the request table expects of the
  // parser.
  EXPECT_EQ(*socks5::encode_connect("[::1]", 1),
            (std::vector<std::uint8_t>{5, 1, 0, 3, 5, '[', ':', ':', '1', ']', 0, 1}));
  // The name's length travels in one byte, so 255 is the longest that fits.
  EXPECT_TRUE(socks5::encode_connect(std::string(255, 'a'), 1));
  EXPECT_FALSE(socks5::encode_connect(std::string(256, 'a'), 1));
}

TEST(Socks5Codec, RepliesSplitAtEveryByte) {
  struct Row {
    const char* title;
    std::vector<std::uint8_t> reply;
    bool ok;
  };
  // The bad rows fail at different points: a wrong version or a refusal shows after two bytes, an
  // unknown address type only once five are there.
  const std::vector<Row> rows = {
      {"IPv4", {5, 0, 0, 1, 127, 0, 0, 1, 0, 80}, true},
      {"domain", {5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}, true},
      {"IPv6", {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}, true},
      {"refused", {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"bad version", {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"bad address type", {5, 0, 0, 9, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    // Stops one short of the full size, so these are proper prefixes, the empty one included; the
    // whole reply is checked separately below.
    for (std::size_t n = 0; n < row.reply.size(); ++n) {
      auto partial = socks5::parse_connect_reply(std::span(row.reply.data(), n));
      // A prefix needs more bytes unless the bytes already seen are wrong.
      if (partial) {
        EXPECT_EQ(*partial, 0u);
      }
    }
    std::vector<std::uint8_t> with_data = row.reply;
    with_data.push_back(0xAA);  // target bytes after the reply are not the reply's
    auto whole = socks5::parse_connect_reply(with_data);
    EXPECT_EQ(bool(whole), row.ok);
    if (row.ok) {
      // The count must leave out the extra 0xAA, or a caller would swallow the target's first byte
      // along with the reply.
      EXPECT_EQ(*whole, row.reply.size());
    }
  }
  EXPECT_EQ(*socks5::parse_method_reply(std::vector<std::uint8_t>{5}), 0u);
  EXPECT_EQ(*socks5::parse_method_reply(std::vector<std::uint8_t>{5, 0}), 2u);
  // 0xFF in place of the offered method is an error, not a request for more bytes.
  EXPECT_FALSE(socks5::parse_method_reply(std::vector<std::uint8_t>{5, 0xFF}));
}

}  // namespace
}  // namespace quorvane::local_proxy
