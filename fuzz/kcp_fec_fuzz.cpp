// Datagrams from the node as the FEC layer sees them: the packet reader must never crash or
// give a payload outside the datagram, and the decoder must survive any sequence of packets
// (the input is cut into several) and only ever rebuild payloads that fit their shard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/internal/transport/kcp/fec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvex::transport::kcp;
  std::span<const std::uint8_t> in(data, size);

  if (auto p = parse_fec_packet(in)) {
    if (p->shard.data() != data + kFecHeaderSize) std::abort();
    if (p->payload.data() + p->payload.size() > data + size) std::abort();
  }

  // First byte: length of each piece; the rest: a run of packets for one decoder.
  if (size < 2) return 0;
  std::size_t piece = std::size_t{data[0]} + 6;
  FecDecoder dec(10, 3);
  for (auto rest = in.subspan(1); !rest.empty();) {
    auto chunk = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(chunk.size());
    auto p = parse_fec_packet(chunk);
    if (!p) continue;
    // Keep the sequence near a few groups so shards of one group meet.
    FecPacket q = *p;
    q.seqid %= 13 * 4;
    dec.decode(q, [&](std::span<const std::uint8_t> rebuilt) {
      if (rebuilt.size() + 2 > 256 + 6) std::abort();
    });
  }
  return 0;
}
