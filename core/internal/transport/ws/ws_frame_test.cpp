// The frame reader on crafted frames, fed in every split a socket could produce.
#include "core/internal/transport/ws/ws_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zarvex::transport::ws {
namespace {

// `first` is the whole first byte, final and reserved bits included, so a caller can build frames
// the reader must refuse. The payload's size picks the length form: 125 fits the second byte
// itself, 300 becomes 126 then 01 2c, and 70000 becomes 127 then eight bytes ending in 01 11 70.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  std::uint8_t m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    // A size below 126 leaves the top bit clear, so the OR can't disturb the mask flag.
    f += static_cast<char>(m | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    // Network byte order: the shift runs from 56 bits down to 0, most significant byte first.
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  if (masked) f += std::string(4, '\0');
  return f + std::string(payload);
}
std::string close_frame(std::uint16_t code, std::string_view reason) {
  // The braces make a string of these two bytes; parentheses would mean a count and a fill
  // character. Code 1001 gives 03 e9.
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return frame(0x88, p + std::string(reason));
}

// What the reader made of a byte stream: the payload, and the other steps in order.
struct Outcome {
  std::string data;
  std::vector<std::string> events;  // "ping:abc", "pong:", "close:1000:bye", "error:1002:text"
  // Covers both ways payload arrives: copied out of the stash by next(), or read directly and
  // counted by commit().
  std::vector<std::size_t> reads;   // sizes of the data steps
};

// Reads `wire` through prepare() and commit(), at most `chunk` bytes per read, into a
// caller's buffer of `out_size`.
Outcome read_all(std::string_view wire, std::size_t chunk, std::size_t out_size,
                 std::size_t max_message = 1 << 20) {
  FrameReader r(max_message);
  Outcome o;
  std::vector<std::uint8_t> out(out_size);
  std::size_t at = 0;
  for (;;) {
    // next() runs until it asks for input before anything more is read, because prepare() offers
    // `out` for payload only once the stash is empty.
    auto step = r.next(out);
    if (!step) {
      o.events.push_back(fmt::format("error:{}:{}", step.error().code, step.error().error.text()));
      // A violation is final, so the rest of the wire stays unread.
      return o;
    }
    switch (step->kind) {
      case FrameReader::Kind::data:
        o.reads.push_back(step->size);
        // Appended at once, since the next step or read writes over `out` from its start.
        o.data.append(out.begin(), out.begin() + step->size);
        continue;
      case FrameReader::Kind::ping:
      case FrameReader::Kind::pong:
        // Copied into a string here because `control` is valid only until the next call.
        o.events.push_back(fmt::format("{}:{}",
                                       step->kind == FrameReader::Kind::ping ? "ping" : "pong",
                                       std::string(step->control.begin(), step->control.end())));
        continue;
      case FrameReader::Kind::close:
        o.events.push_back(fmt::format("close:{}:{}", step->code,
                                       std::string(step->control.begin(), step->control.end())));
        return o;
      // Leaves the switch alone and falls through to the read below; the `continue` cases go back
      // to next() instead.
      case FrameReader::Kind::need_input: break;
    }
    // Checked only after next() has run dry, so steps still in the stash are reported before the
    // wire counts as finished.
    if (at == wire.size()) return o;
    auto t = r.prepare(out);
    std::size_t n = std::min(wire.size() - at, chunk);
    // Fills the two parts in order, as one scattered socket read would: the stash gets bytes only
    // after the payload part is full.
    std::size_t to_payload = std::min(n, t.payload.size());
    std::copy_n(wire.data() + at, to_payload, t.payload.data());
    std::size_t to_stash = std::min(n - to_payload, t.stash.size());
    std::copy_n(wire.data() + at + to_payload, to_stash, t.stash.data());
    // A target without room would leave `at` where it is, and the loop would make no progress.
    EXPECT_GT(to_payload + to_stash, 0u);
    at += to_payload + to_stash;
    std::size_t payload = r.commit(to_payload + to_stash);
    // commit() has to split the count just as the copy above did; bytes that went to the stash are
    // not payload yet.
    EXPECT_EQ(payload, to_payload);
    if (payload > 0) {
      o.reads.push_back(payload);
      o.data.append(out.begin(), out.begin() + payload);
    }
  }
}

TEST(FrameReader, StreamsPayloadAndControlFramesInAnySplit) {
  std::string big(70000, '\0');
  // Neighbouring bytes differ, so payload lost, repeated or shifted by a few bytes at a split
  // shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  struct Row {
    const char* title;
    std::string wire;
    // Payload delivered before an error still counts: the row with a new message inside a
    // fragmented one expects "a" and then the error.
    std::string data;
    std::vector<std::string> events;
  } rows[] = {
      {"binary and text messages, 7-, 16- and 64-bit lengths",
       frame(0x82, "ab") + frame(0x81, std::string(300, 'x')) + frame(0x82, big),
       "ab" + std::string(300, 'x') + big, {}},
      {"a fragmented message with a ping between its fragments",
       frame(0x02, "frag") + frame(0x89, "abc") + frame(0x00, "ment") + frame(0x80, "ed"),
       "fragmented", {"ping:abc"}},
      {"empty frames and messages carry nothing", frame(0x82, "") + frame(0x02, "") +
       frame(0x80, "x") + frame(0x8a, ""), "x", {"pong:"}},
      {"close with a reason ends the stream", frame(0x82, "hi") + close_frame(1001, "bye") +
       frame(0x82, "never"), "hi", {"close:1001:bye"}},
      {"close without a code", frame(0x88, ""), "", {"close:1005:"}},
      {"a ping of 125 bytes", frame(0x89, std::string(125, 'p')) + frame(0x82, "z"), "z",
       {"ping:" + std::string(125, 'p')}},
      {"masked frame", frame(0x82, "hi", true), "",
       {"error:1002:websocket: masked frame from the server"}},
      {"reserved bit", frame(0xc2, "hi"), "",
       {"error:1002:websocket: unexpected reserved bits 0x40"}},
      {"unknown opcode", frame(0x83, "hi"), "", {"error:1002:websocket: unknown opcode 3"}},
      {"control frame above 125 bytes", frame(0x89, std::string(126, 'p')), "",
       {"error:1002:websocket: control frame length > 125"}},
      {"fragmented control frame", frame(0x09, "p"), "",
       {"error:1002:websocket: control frame not final"}},
      {"64-bit length with the top bit set", std::string("\x82\x7f\x80\0\0\0\0\0\0\x01", 10),
       "", {"error:1002:websocket: frame length with the top bit set"}},
      {"continuation without a message", frame(0x80, "x"), "",
       {"error:1002:websocket: continuation after final message frame"}},
      {"new message inside a fragmented one", frame(0x02, "a") + frame(0x82, "b"), "a",
       {"error:1002:websocket: message start before final message frame"}},
      {"close with a 1-byte payload", frame(0x88, "x"), "",
       {"error:1002:websocket: close frame with a 1-byte payload"}},
      {"close with a code for reports only", close_frame(1006, ""), "",
       {"error:1002:websocket: invalid close code 1006"}},
  };
  for (const auto& r : rows) {
    // One byte per read cuts through every header and control frame; the largest offers the whole
    // wire at once, leaving the reader's target as the only bound.
    for (std::size_t chunk : {1ul, 3ul, 13ul, 200ul, 1ul << 20}) {
      for (std::size_t out_size : {1ul, 7ul, 32768ul}) {
        SCOPED_TRACE(fmt::format("{}; reads of {}, buffer of {}", r.title, chunk, out_size));
        auto o = read_all(r.wire, chunk, out_size);
        EXPECT_EQ(o.data, r.data);
        EXPECT_EQ(o.events, r.events);
      }
    }
  }
}

TEST(FrameReader, ReadsEndWithTheirFrameAndMessagesStayUnderTheLimit) {
  // The first frame's header takes 4 of the stash's 128 bytes, which leaves 124 for payload. Then
  // 32768 bytes fill the buffer, and the last 7108 arrive together with the second frame's 6
  // bytes, 4 of them payload.
  auto o = read_all(frame(0x82, std::string(40000, 'a')) + frame(0x82, "next"), 1 << 20, 32768);
  // The first header comes with what fits the stash; then the payload goes straight to the
  // buffer, and the next header with the frame's last read.
  EXPECT_EQ(o.reads, (std::vector<std::size_t>{124, 32768, 40000 - 124 - 32768, 4}));

  // The limit holds for a whole message, over its fragments.
  std::string over = frame(0x02, std::string(60, 'a')) + frame(0x80, std::string(41, 'b'));
  // 60 + 41 is 101, one byte over the limit of 100, though each fragment alone is under it.
  o = read_all(over, 1 << 20, 32768, 100);
  EXPECT_EQ(o.events, std::vector<std::string>{"error:1009:websocket: read limit exceeded"});
  // 60 + 40 reaches the limit exactly and passes. The second message of 100 passes only if the
  // count starts again with each message.
  o = read_all(frame(0x02, std::string(60, 'a')) + frame(0x80, std::string(40, 'b')) +
                   frame(0x82, std::string(100, 'c')),
               1 << 20, 32768, 100);
  EXPECT_TRUE(o.events.empty());
  EXPECT_EQ(o.data.size(), 200u);
}

TEST(FrameWriter, HeadersAndMasksAsTheNodeReadsThem) {
  std::uint32_t mask;
  // Copied as bytes, so the key lies in memory as 11 22 33 44 whatever the machine's byte order.
  std::memcpy(&mask, "\x11\x22\x33\x44", 4);
  // The sizes sit on both sides of each change of length form. Expected headers carry an explicit
  // length because some contain zero bytes, which would end a plain literal early.
  struct Row {
    std::uint64_t size;
    std::string header;
  } rows[] = {
      {0, std::string("\x82\x80\x11\x22\x33\x44", 6)},
      {125, std::string("\x82\xfd\x11\x22\x33\x44", 6)},
      {126, std::string("\x82\xfe\x00\x7e\x11\x22\x33\x44", 8)},
      {65535, std::string("\x82\xfe\xff\xff\x11\x22\x33\x44", 8)},
      {65536, std::string("\x82\xff\0\0\0\0\0\x01\0\0\x11\x22\x33\x44", 14)},
  };
  for (const auto& r : rows) {
    auto h = client_frame_header(Opcode::binary, r.size, mask);
    // Only the first `size` bytes of the fixed 14-byte array belong to the header.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.bytes.data()), h.size), r.header);
  }
  // Odd lengths past a word, a vector and four vectors, so every path hands on the mask's phase.
  for (std::size_t size : {25, 31, 33, 127, 129, 1000, 65536 + 7}) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    apply_mask(b, mask);
    // The key repeats every four bytes from the start of the buffer: byte 24 holds a9 and takes
    // the key's first byte, 11, giving b8. The assertion stops at the first mismatch.
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_EQ(b[i], static_cast<std::uint8_t>((i * 7 + 1) ^ "\x11\x22\x33\x44"[i % 4]))
          << "byte " << i << " of " << size;
  }
  EXPECT_NE(next_mask(), next_mask());  // 1 in 2^32 to fail by chance
}

}  // namespace
}  // namespace zarvex::transport::ws
