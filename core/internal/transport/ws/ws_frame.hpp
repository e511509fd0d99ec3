// WebSocket framing for the data phase of a client connection (RFC 6455 §5): the reader of the
// node's frames and the writer's header and mask.
//
// The reader keeps no message buffer: payload bytes go straight into the caller's buffer, and
// only frame headers and control frames pass through a small stash. A read through prepare()
// and commit() puts the current frame's payload into the caller's buffer and what follows it
// (the next header, most often) into the stash, so one socket read serves both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/pkg/result/result.hpp"

namespace zarvex::transport::ws {

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// Close codes the client sends when it fails the connection.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;

class FrameReader {
 public:
  enum class Kind {
    need_input,  // read more through prepare() and commit()
    data,        // `size` payload bytes went into the caller's buffer
    ping,        // `control` holds the payload, valid until the next call
    pong,
    close,       // `code` (1005 when the frame had none) and `control`, the reason
  };
  struct Step {
    Kind kind = Kind::need_input;
    std::size_t size = 0;
    std::uint16_t code = 0;
    std::span<const std::uint8_t> control;
  };
  // A frame that breaks the protocol; the code is the close code to fail the connection with.
  struct Violation {
    std::uint16_t code = kCloseProtocolError;
    Error error;
  };

  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // The next thing in what has been read. Payload goes into `out` (not empty), at most up to
  // its frame's end, so a read never crosses a message's end. A violation is final.
  std::expected<Step, Violation> next(std::span<std::uint8_t> out);

  // Where the next read goes, in this order: the current frame's payload into `out` (only
  // when nothing is stashed), then, when `out` takes the frame's end, the stash's free room.
  struct Target {
    std::span<std::uint8_t> payload;
    std::span<std::uint8_t> stash;
  };
  Target prepare(std::span<std::uint8_t> out);
  // Books `n` bytes read into prepare()'s target; returns how many of them are payload in
  // `out` (a data step of that size).
  std::size_t commit(std::size_t n);

 private:
  // Fits a whole control frame from the node (2 + 125 bytes) and the largest header.
  static constexpr std::size_t kStash = 128;

  std::size_t stashed() const { return tail_ - head_; }
  void end_of_frame_payload();
  std::expected<Step, Violation> parse_header();

  std::size_t max_message_;
  std::array<std::uint8_t, kStash> stash_{};
  std::size_t head_ = 0, tail_ = 0;
  std::uint64_t remaining_ = 0;     // payload left in the current data frame
  bool frame_final_ = true;         // the current data frame ends its message
  bool in_message_ = false;         // a message awaits its continuation frames
  std::uint64_t message_size_ = 0;  // of the message so far
  std::size_t target_payload_ = 0;  // of the last prepare()
};

// The header of a client's frame (final, masked) with `size` payload bytes: 6 to 14 bytes.
struct FrameHeader {
  std::array<std::uint8_t, 14> bytes{};
  std::size_t size = 0;
};
FrameHeader client_frame_header(Opcode op, std::uint64_t size, std::uint32_t mask);

// XORs bytes with the mask key, as it stands in the header (first byte first).
void apply_mask(std::span<std::uint8_t> bytes, std::uint32_t mask);

// A fresh unpredictable mask key (RFC 6455 §5.3), drawn from the system's CSPRNG in batches.
std::uint32_t next_mask();

// "websocket: close 1000 (normal): reason", as the node's operators know it from its logs.
std::string close_text(std::uint16_t code, std::string_view reason);

}  // namespace zarvex::transport::ws
