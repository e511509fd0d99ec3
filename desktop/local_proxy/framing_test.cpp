#include "desktop/local_proxy/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/local_proxy/request.hpp"

namespace quorvane::local_proxy {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Kind { request, response, response_to_head };

MessageFraming make(Kind kind) {
  if (kind == Kind::request) return MessageFraming::request();
  return MessageFraming::response(kind == Kind::response_to_head);
}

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
  for (const auto piece : {input.substr(0, split), input.substr(split)}) {
    buffered += piece;
    const auto step = framing.feed(bytes_of(buffered));
    out.consumed += step.consumed;
    buffered.erase(0, step.consumed);
    if (step.error) {
      out.error = true;
      return out;
    }
    if (step.done) break;
  }
  if (!framing.done() && at_end) {
    const auto step = framing.finish_at_end();
    out.error = step.error.has_value();
  }
  out.done = framing.done();
  out.keep_alive = framing.keep_alive();
  return out;
}

constexpr std::size_t kNotDone = std::string::npos;
constexpr std::size_t kError = std::string::npos - 1;

struct Case {
  const char* title;
  Kind kind;
  std::string message;  // the message itself; "NEXT" follows it in the input
  std::size_t ends;     // 0: at its own end; kNotDone: never done; kError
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
      {"bare LF line ends never make a head", Kind::request, "GET / HTTP/1.1\nHost: a\n\n",
       kNotDone},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A message that runs to the close takes everything; any other stops at its own end.
    const bool to_close = c.at_end && c.ends != kError;
    const std::string input = to_close ? c.message : c.message + "NEXT";
    for (std::size_t split = 0; split <= input.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      const auto out = feed_split(c.kind, input, split, c.at_end);
      if (c.ends == kError) {
        ASSERT_TRUE(out.error);
        continue;
      }
      if (c.ends == kNotDone) {  // waiting for more, or refused outright
        EXPECT_FALSE(out.done);
        continue;
      }
      ASSERT_FALSE(out.error);
      ASSERT_TRUE(out.done);
      EXPECT_EQ(out.consumed, c.message.size());
      EXPECT_EQ(out.keep_alive, c.keep_alive);
    }
  }
}

TEST(MessageFraming, HeadLimits) {
  const std::string filler = "X: " + std::string(kMaxRequestHead, 'a') + "\r\n";
  auto request = MessageFraming::request();
  EXPECT_TRUE(request.feed(bytes_of("GET / HTTP/1.1\r\n" + filler + "\r\n")).error);
  auto response = MessageFraming::response(false);
  EXPECT_TRUE(response.feed(bytes_of("HTTP/1.1 200 OK\r\n" + filler + "\r\n")).error);
  auto empty = MessageFraming::response(false);
  EXPECT_TRUE(empty.finish_at_end().error);  // no byte of a response at all
}

TEST(MessageFraming, StatusOfTheResponse) {
  auto response = MessageFraming::response(false);
  const auto step =
      response.feed(bytes_of("HTTP/1.1 101 Switching Protocols\r\n"
                             "Upgrade: websocket\r\n\r\nFRAMES"));
  EXPECT_TRUE(step.done);
  EXPECT_EQ(step.consumed, 56u);
  EXPECT_EQ(response.status(), 101);
}

}  // namespace
}  // namespace quorvane::local_proxy
