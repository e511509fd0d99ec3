// Where an HTTP/1.x message ends, for the local proxy: a client may send several requests on one
// connection, each for another server, so each request's body and each response must be
// delimited exactly as the browser at the other end delimits it (RFC 9112) before the next
// request can be read. A message whose framing a browser could read another way is refused,
// never guessed. The bytes themselves are forwarded unchanged by the caller. Pure.
//
// Our own reader rather than Beast's parser: the proxy passes bodies by without looking at them
// (splice), which needs the body's extent before its bytes; and it must refuse forms Beast
// accepts (line folding, chunked below HTTP/1.1, chunked other than last in a response).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::local_proxy {

struct FramingStep {
  std::size_t consumed = 0;          // bytes of this message taken from the front of the input
  bool done = false;                 // the message ended with them
  std::optional<std::string> error;  // not a message we can delimit
};

// The request a response answers.
struct Answering {
  bool head = false;     // a HEAD request: no body whatever the head says
  bool upgrade = false;  // it asked to upgrade (Upgrade, with "upgrade" in Connection)
};

class MessageFraming {
 public:
  // A body run that lasts until the sender ends its stream.
  static constexpr std::uint64_t kToEnd = UINT64_MAX;

  // Heads of either kind are limited to kMaxRequestHead. A request whose Transfer-Encoding is
  // not chunked alone or last, or comes beside a Content-Length or in HTTP/1.0: an error.
  static MessageFraming request();
  // Informational responses (1xx) are messages of their own; 101 only answers a request that
  // asked to upgrade. Refused: Transfer-Encoding beside Content-Length, with chunked other than
  // last, or with chunked below HTTP/1.1. No body for HEAD, 204 and 304.
  static MessageFraming response(Answering request);

  // Takes what belongs to this message from the front of `bytes`. Nothing consumed and not done:
  // more bytes are needed (a head, a chunk line or the trailers are taken only once whole).
  FramingStep feed(std::span<const std::uint8_t> bytes);
  // Body bytes that follow now and need not be looked at: the rest of the length or of the
  // current chunk, kToEnd for a body that runs to the close, 0 where feed() must see the next
  // bytes. The caller may move up to that many past the framing and then tell skip_body().
  std::uint64_t body_run() const;
  void skip_body(std::uint64_t n);
  // The sender ended its stream: done for a body that runs to the close, else an error.
  FramingStep finish_at_end();

  bool head_done() const { return state_ != State::head; }
  bool done() const { return state_ == State::done; }
  // Valid once the head is done.
  bool keep_alive() const { return keep_alive_; }
  int status() const { return status_; }               // responses
  bool asks_upgrade() const { return asks_upgrade_; }  // requests
  bool informational() const { return status_ >= 100 && status_ < 200 && status_ != 101; }

 private:
  enum class State { head, length, chunk_line, chunk_data, chunk_end, trailers, to_end, done };
  MessageFraming(bool request, Answering answering) : request_(request), answering_(answering) {}

  std::optional<std::string> read_head(std::string_view head);
  // One step of feed() in its state: false where more bytes are needed or the message is
  // refused (step.error).
  bool take_head(std::string_view in, FramingStep& step);
  bool take_chunk_line(std::string_view in, FramingStep& step);
  bool take_chunk_end(std::string_view in, FramingStep& step);
  bool take_trailers(std::string_view in, FramingStep& step);
  void begin_body(std::uint64_t length);

  bool request_;
  Answering answering_;
  State state_ = State::head;
  std::size_t scanned_ = 0;  // of the head: where the search for its end goes on
  std::uint64_t left_ = 0;   // of the length or the chunk
  bool keep_alive_ = false;
  bool asks_upgrade_ = false;
  int status_ = 0;
};

}  // namespace quorvane::local_proxy
