// The node's handshake reply: arbitrary bytes must give a reply or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/internal/client/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = zarvex::client::parse_handshake_response(std::span(data, size));
  if (r) {
    volatile auto n = r->message.size();
    (void)n;
  }
  return 0;
}
