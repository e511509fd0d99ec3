// Where an HTTP/1.x message ends, for the local proxy: a client may send several requests on one
// connection, each for another server, so each request's body and each response must be
// delimited before the next request can be read. Beast's parser finds the ends (Content-Length,
// chunked, a response that runs to the close, bodiless responses); the bytes themselves are
// forwarded unchanged by the caller. Pure; Beast stays in framing.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorvane::local_proxy {

struct FramingStep {
  std::size_t consumed = 0;          // bytes of this message taken from the front of the input
  bool done = false;                 // the message ended with them
  std::optional<std::string> error;  // not a message we can delimit
};

class MessageFraming {
 public:
  // A request whose head the caller has already read whole. Heads of either kind are limited
  // to kMaxRequestHead. A Transfer-Encoding whose last
  // coding is not chunked, or one beside a Content-Length, cannot be delimited: an error.
  static MessageFraming request();
  // A response; one to a HEAD request has no body whatever its head says.
  static MessageFraming response(bool to_head_request);

  MessageFraming(MessageFraming&&) noexcept;
  MessageFraming& operator=(MessageFraming&&) noexcept;
  ~MessageFraming();

  // Takes what belongs to this message from the front of `bytes`. Nothing consumed and not done:
  // more bytes are needed (a head is taken only once it is whole).
  FramingStep feed(std::span<const std::uint8_t> bytes);
  // The sender ended its stream: done for a response that runs to the close, else an error.
  FramingStep finish_at_end();

  bool got_some() const;
  bool head_done() const;
  bool done() const;
  // Valid once the head is done.
  bool keep_alive() const;
  int status() const;  // responses: the status code

 private:
  struct Impl;
  explicit MessageFraming(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::local_proxy
