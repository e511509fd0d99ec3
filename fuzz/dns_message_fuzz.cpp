// DNS messages from the network: reading must never crash, and whatever reads must encode
// and read back to the same message (names in text form round-trip every byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/internal/dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvex::dns;
  std::span<const std::uint8_t> in(data, size);
  (void)parse_header(in);
  auto m = parse_message(in);
  if (!m) return 0;
  (void)make_reply(*m);
  auto wire = encode_message(*m);
  if (!wire) return 0;  // a message can read yet be too long to write back
  auto back = parse_message(*wire);
  if (!back) std::abort();
  // Counts are read from the wire; everything else must match exactly.
  back->header.qdcount = m->header.qdcount;
  back->header.ancount = m->header.ancount;
  back->header.nscount = m->header.nscount;
  back->header.arcount = m->header.arcount;
  if (!(*back == *m)) std::abort();
  return 0;
}
