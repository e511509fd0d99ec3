/*
 * Checks where MessageFraming ends a message, by feeding it literal requests and responses. The
 * table test sends each case through feed_split, which cuts the input in two at every position and
 * keeps unconsumed bytes for the next feed, as a connection's read buffer would. The Outcome it
 * returns is then compared with what the Case expects: an error, no end yet, or an end at an exact
 * byte with a keep-alive verdict. The later tests call the framing directly, for oversized heads,
 * for the flags read from a head, and for bodies skipped with body_run() and skip_body().
 */
#include "desktop/local_proxy/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/local_proxy/request.hpp"

namespace quorvane::local_proxy {
namespace {

// The span points into the text without copying it, so the text must outlive its use. A string
// built inside a call to feed() lives until that full expression ends, which is long enough here.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The same response bytes can end in different places depending on the request they answer. With
// Content-Length: 10, a 200 has ten body bytes after an ordinary request and none after HEAD, and
// a 101 is accepted only after an upgrade request.
enum class Kind { request, response, response_to_head, response_to_upgrade };

// For Kind::response both flags come out false, which is an ordinary request without an upgrade.
MessageFraming make(Kind kind) {
  if (kind == Kind::request) return MessageFraming::request();
  return MessageFraming::response(
      {.head = kind == Kind::response_to_head, .upgrade = kind == Kind::response_to_upgrade});
}

// What is left of a run once the framing is gone. When feed() reports an error, done and
// keep_alive keep their false defaults, so they mean something only where error is false.
struct Outcome {
  std::size_t consumed = 0;
  bool done = false;
  bool error = false;
  bool keep_alive = false;
};

// Feeds `input` as it would arrive, in two pieces split at `split`; bytes not taken stay in
// front of the next piece. `at_end`: the sender then ends its stream.
Outcome feed_split(Kind kind, std::string_view input, std::size_t split, bool at_end) {
  auto framing = make(kind);
  Outcome out;
  std::string buffered;
  // A split of 0 makes the first piece empty and a split at the full length makes the second one
  // empty, so feed() is also called with no bytes at all and must simply wait.
  for (const auto piece : {input.substr(0, split), input.substr(split)}) {
    buffered += piece;
    const auto step = framing.feed(bytes_of(buffered));
    out.consumed += step.consumed;
    // Only the consumed bytes leave the buffer. If the cut falls inside a head, nothing is
    // consumed, and the second feed sees the head again from its first byte with the rest behind
    // it.
    buffered.erase(0, step.consumed);
    if (step.error) {
      out.error = true;
      return out;
    }
    // Once the message has ended, the second piece is not fed: it belongs to whatever follows.
    if (step.done) break;
  }
  // The end of the stream is reported only to a message still open; one that ended by its own
  // framing has nothing left to decide.
  if (!framing.done() && at_end) {
    const auto step = framing.finish_at_end();
    out.error = step.error.has_value();
  }
  // Asked of the framing and not taken from the last step, since finish_at_end() may have
  // completed the message after the loop.
  out.done = framing.done();
  out.keep_alive = framing.keep_alive();
  return out;
}

// These two sit at the very top of size_t, where no message length can reach, so they cannot be
// mistaken for an offset.
constexpr std::size_t kNotDone = std::string::npos;
constexpr std::size_t kError = std::string::npos - 1;

struct Case {
  const char* title;
  Kind kind;
  std::string message;  // the message itself; "NEXT" follows it in the input
  std::size_t ends;     // 0: at its own end; kNotDone: never done; kError
  // Compared only for cases that end; it has no effect beside kError or kNotDone.
  bool keep_alive = false;
  bool at_end = false;  // the sender ends its stream after the input
};

TEST(MessageFraming, TableSplitAtEveryByte) {
  const std::string host = "Host: a\r\n";
  const std::vector<Case> cases = {
      {"GET without a body", Kind::request, "GET / HTTP/1.1\r\n" + host + "\r\n", 0, true},
      {"HTTP/1.0 closes", Kind::request, "GET / HTTP/1.0\r\n" + host + "\r\n", 0, false},
      {"HTTP/1.0 keep-alive", Kind::request,
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n" + host + "\r\n", 0, true},
      {"Connection: close", Kind::request, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, false},
      {"Content-Length body", Kind::request,
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n" + host + "\r\nhello", 0, true},
      {"repeated equal lengths", Kind::request, "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nhi",
       0, true},
      {"chunked body with extension and trailer", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n",
       0, true},
      {"gzip then chunked", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 0, true},
      {"chunked not last", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", kError},
      {"coding without chunked", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nBODY", kError},
      {"length then chunked", Kind::request,
       "POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", kError},
      {"chunked then length", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", kError},
      {"gzip then length", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n", kError},
      {"differing lengths", Kind::request,
       "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n", kError},
      {"bad chunk size", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kError},
      {"chunked in HTTP/1.0", Kind::request,
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", kError},
      {"chunked twice", Kind::request,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       kError},
      {"obsolete line folding", Kind::request, "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", kError},
      {"space before the colon", Kind::request,
       "POST / HTTP/1.1\r\nContent-Length : 4\r\n\r\nBODY", kError},
      {"length with a sign", Kind::request, "POST / HTTP/1.1\r\nContent-Length: +4\r\n\r\n",
       kError},
      {"control character in a value", Kind::request,
       "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n", kError},
      {"HTTP/2 request line", Kind::request, "GET / HTTP/2.0\r\n\r\n", kError},
      {"bare LF line ends are refused at once", Kind::request, "GET / HTTP/1.1\nHost: a",
       kError},
      {"a bare LF inside a head", Kind::request, "GET / HTTP/1.1\r\nX: a\nY: b\r\n\r\n",
       kError},
      {"response with length", Kind::response, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 0,
       true},
      {"chunked response", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, true},
      {"204 has no body", Kind::response, "HTTP/1.1 204 No Content\r\n\r\n", 0, true},
      {"304 has no body whatever its length", Kind::response,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 0, true},
      {"HEAD answer has no body", Kind::response_to_head,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 0, true},
      {"100 Continue is a message of its own", Kind::response, "HTTP/1.1 100 Continue\r\n\r\n", 0,
       true},
      {"HTTP/1.0 response closes", Kind::response, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
       0, false},
      {"close-delimited runs to the end", Kind::response, "HTTP/1.1 200 OK\r\n\r\nabc", kNotDone},
      {"close-delimited ended", Kind::response, "HTTP/1.1 200 OK\r\n\r\nabc", 0, false, true},
      {"coding without chunked runs to the end", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", 0, false, true},
      {"length cut short by the end", Kind::response,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", kError, false, true},
      {"not a status line", Kind::response, "SSH-2.0-x\r\n\r\n", kError},
      {"status line without a reason", Kind::response,
       "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", 0, true},
      // Framings a browser could read otherwise: refused.
      {"chunked not last", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", kError},
      {"chunked not last over two fields", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       kError},
      {"chunked with parameters", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", kError},
      {"chunked beside a length", Kind::response,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", kError},
      {"another coding beside a length", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", kError},
      {"chunked in HTTP/1.0", Kind::response,
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", kError},
      {"differing lengths", Kind::response,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", kError},
      {"folded line", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n", kError},
      {"101 nobody asked for", Kind::response,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", kError},
      {"101 to an upgrade request", Kind::response_to_upgrade,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       0, true},
      {"103 Early Hints", Kind::response, "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 0,
       true},
      {"204 with a length of its own", Kind::response,
       "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n", 0, true},
      {"chunk size followed by a blank", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", kError},
      {"chunk line ended by a bare LF", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", kError},
      {"chunk data longer than its size", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", kError},
      {"chunked with trailers", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "Digest: x\r\nT: 2\r\n\r\n",
       0, true},
      {"folded trailer", Kind::response,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n 2\r\n\r\n", kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A message that runs to the close takes everything; any other stops at its own end.
    const bool to_close = c.at_end && c.ends != kError;
    // The "NEXT" behind a message shows that the framing stops before it. A close-delimited body
    // would swallow those four bytes and spoil the count, so it goes without. The case cut short
    // by the end still gets them: 3 + 4 = 7 body bytes are fewer than the 9 announced, so the end
    // of the stream remains an error.
    const std::string input = to_close ? c.message : c.message + "NEXT";
    // The bound is inclusive, so the whole input also arrives in one piece, as the first or as the
    // second.
    for (std::size_t split = 0; split <= input.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      const auto out = feed_split(c.kind, input, split, c.at_end);
      if (c.ends == kError) {
        // The refusal may come with either piece, depending on the cut, so the bytes consumed
        // before it are not compared.
        ASSERT_TRUE(out.error);
        continue;
      }
      if (c.ends == kNotDone) {  // waiting for more, or refused outright
        EXPECT_FALSE(out.done);
        continue;
      }
      // Checked first, because after an error the other fields may hold only their defaults.
      ASSERT_FALSE(out.error);
      ASSERT_TRUE(out.done);
      // The sum over both feeds. "HTTP/1.0 closes" is 16 + 9 + 2 = 27 bytes, so 27 of the 31 in
      // the input must be taken wherever the cut falls.
      EXPECT_EQ(out.consumed, c.message.size());
      EXPECT_EQ(out.keep_alive, c.keep_alive);
    }
  }
}

TEST(MessageFraming, HeadLimits) {
  // This one field is already five bytes over the limit (the "X: " and the CRLF), whatever start
  // line precedes it.
  const std::string filler = "X: " + std::string(kMaxRequestHead, 'a') + "\r\n";
  auto request = MessageFraming::request();
  EXPECT_TRUE(request.feed(bytes_of("GET / HTTP/1.1\r\n" + filler + "\r\n")).error);
  auto response = MessageFraming::response({});
  EXPECT_TRUE(response.feed(bytes_of("HTTP/1.1 200 OK\r\n" + filler + "\r\n")).error);
  auto unended = MessageFraming::response({});
  // No empty line ends this head. It must be refused on size alone, since waiting for its end
  // would let a sender make the caller buffer without bound.
  EXPECT_TRUE(unended.feed(bytes_of("HTTP/1.1 200 OK\r\n" + filler)).error);
  auto empty = MessageFraming::response({});
  EXPECT_TRUE(empty.finish_at_end().error);  // no byte of a response at all
}

TEST(MessageFraming, WhatTheHeadSays) {
  auto upgrade = MessageFraming::request();
  // The token stands second in the list and is capitalised, so Connection has to be searched item
  // by item without regard to case.
  upgrade.feed(bytes_of("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n"));
  EXPECT_TRUE(upgrade.asks_upgrade());
  auto no_token = MessageFraming::request();
  no_token.feed(bytes_of("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"));
  // An Upgrade field that Connection does not name is no request to upgrade. The proxy hands this
  // flag to the response's framing, which then refuses a 101.
  EXPECT_FALSE(no_token.asks_upgrade());

  auto response = MessageFraming::response({.upgrade = true});
  const auto step = response.feed(
      bytes_of("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nFRAMES"));
  EXPECT_TRUE(step.done);
  // 34 bytes of status line, 20 of the Upgrade field and 2 of the empty line. "FRAMES" is left
  // over, as it already belongs to the new protocol.
  EXPECT_EQ(step.consumed, 56u);
  EXPECT_EQ(response.status(), 101);
  // A 101 is final although it is a 1xx: the proxy's download loop reads another response after an
  // informational one, and none would come.
  EXPECT_FALSE(response.informational());
}

// A body whose extent is known goes by without being fed: what is left stays framed.
TEST(MessageFraming, BodyRunsPassedBy) {
  auto length = MessageFraming::response({});
  // The head takes 17 + 20 + 2 = 39 bytes and "ab" two more, which leaves 8 of the 10 body bytes.
  EXPECT_EQ(length.feed(bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab")).consumed, 41u);
  EXPECT_EQ(length.body_run(), 8u);
  length.skip_body(5);
  EXPECT_EQ(length.body_run(), 3u);
  // Fed and skipped bytes draw on the same remainder: 10 - 2 - 5 = 3, so feed() stops after "abc".
  EXPECT_EQ(length.feed(bytes_of("abcNEXT")).consumed, 3u);
  EXPECT_TRUE(length.done());

  auto chunked = MessageFraming::response({});
  chunked.feed(bytes_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_EQ(chunked.body_run(), 0u);  // the chunk line must be read
  // Chunk sizes are hexadecimal: "10" is 16 bytes. The line with its extension takes 8 bytes and
  // "ab" 2, so 14 of the chunk remain.
  EXPECT_EQ(chunked.feed(bytes_of("10;e=1\r\nab")).consumed, 10u);
  EXPECT_EQ(chunked.body_run(), 14u);
  chunked.skip_body(14);
  // The chunk's data is used up, but the CRLF behind it has to be checked, so nothing may be
  // skipped here.
  EXPECT_EQ(chunked.body_run(), 0u);
  const auto end = chunked.feed(bytes_of("\r\n0\r\n\r\nNEXT"));
  // 2 bytes close the chunk, 3 are the zero-size line and 2 the empty line that ends the trailers.
  EXPECT_EQ(end.consumed, 7u);
  EXPECT_TRUE(end.done);

  auto to_close = MessageFraming::response({});
  to_close.feed(bytes_of("HTTP/1.0 200 OK\r\n\r\n"));
  // With neither a length nor chunked, only the close ends this body, so there is no count to run
  // down.
  EXPECT_EQ(to_close.body_run(), MessageFraming::kToEnd);
  EXPECT_TRUE(to_close.finish_at_end().done);
}

}  // namespace
}  // namespace quorvane::local_proxy
