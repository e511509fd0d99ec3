// Arbitrary text as the resolver's DNS-over-HTTPS reply: read down to the listed addresses,
// and as TXT data to unquote. Every failure is one of the discovery texts; a list read is never
// empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/backend/discovery_answer.hpp"

namespace backend = quorvane::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = backend::read_discovery_answer(text);
  if (items && items->empty()) __builtin_trap();
  if (!items && items.error().empty()) __builtin_trap();
  if (backend::join_txt_chunks(text).size() > size) __builtin_trap();
  return 0;
}
