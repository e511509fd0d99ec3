// The local HTTP proxy's message framing on any bytes, as a request or as a response: it must
// never crash, never take more than it was given, and must find the same end whether the bytes
// came at once, in two pieces, or with the body runs passed by unread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "desktop/local_proxy/framing.hpp"

namespace {

using quorvane::local_proxy::FramingStep;
using quorvane::local_proxy::MessageFraming;

MessageFraming make(std::uint8_t kind) {
  if (kind % 4 == 0) return MessageFraming::request();
  return MessageFraming::response({.head = kind % 4 == 2, .upgrade = kind % 4 == 3});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t kind = data[0];
  const std::span<const std::uint8_t> in(data + 2, size - 2);
  const std::size_t split = std::min<std::size_t>(data[1] * 4, in.size());

  auto whole = make(kind);
  const FramingStep once = whole.feed(in);
  if (once.consumed > in.size()) std::abort();

  // The same bytes in two pieces; what the first left is fed again with the second.
  auto pieces = make(kind);
  const FramingStep first = pieces.feed(in.first(split));
  if (first.consumed > split) std::abort();
  std::size_t consumed = first.consumed;
  bool failed = first.error.has_value();
  if (!failed && !first.done) {
    const FramingStep second = pieces.feed(in.subspan(first.consumed));
    if (second.consumed > in.size() - first.consumed) std::abort();
    consumed += second.consumed;
    failed = second.error.has_value();
  }
  if (!once.error && !failed && once.done && pieces.done() && once.consumed != consumed) {
    std::abort();
  }
  if (!once.error && !failed) {
    // Body bytes passed by instead of fed must end the message at the same place.
    auto skipping = make(kind);
    std::size_t at = 0;
    bool skip_failed = false;
    while (at < in.size() && !skipping.done() && !skip_failed) {
      const auto run = std::min<std::uint64_t>(skipping.body_run(), in.size() - at);
      if (run > 0) {
        skipping.skip_body(run);
        at += static_cast<std::size_t>(run);
        continue;
      }
      const FramingStep step = skipping.feed(in.subspan(at));
      skip_failed = step.error.has_value();
      if (step.consumed == 0) break;
      at += step.consumed;
    }
    if (once.done && !skip_failed && (!skipping.done() || at != once.consumed)) std::abort();
    (void)whole.finish_at_end();  // must not crash whatever state it is in
    (void)whole.keep_alive();
    (void)whole.status();
  }
  return 0;
}
