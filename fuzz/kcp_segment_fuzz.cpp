// Datagrams from the node as KCP sees them: the segment reader must never crash, what it
// reads must encode back to the same header bytes, and the engine must survive any input
// (and the flush that follows) with its queues bounded by its windows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/internal/transport/kcp/engine.hpp"
#include "core/internal/transport/kcp/segment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvex::transport::kcp;
  std::span<const std::uint8_t> in(data, size);

  for (auto rest = in; !rest.empty();) {
    auto s = parse_segment(rest);
    if (!s) break;
    std::uint8_t back[kSegmentOverhead];
    encode_segment_header(s->header, back);
    if (std::memcmp(back, rest.data(), kSegmentOverhead) != 0) std::abort();
    if (s->consumed != kSegmentOverhead + s->data.size() || s->consumed > rest.size()) std::abort();
    rest = rest.subspan(s->consumed);
  }

  // Take the conversation from the input so the engine goes past its first check.
  std::uint32_t conv = size >= 4 ? std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                       std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24
                                 : 0;
  std::size_t out_bytes = 0;
  Engine e(conv, [&](std::span<const std::uint8_t> d) {
    if (d.size() > 1342) std::abort();
    out_bytes += d.size();
  });
  (void)e.set_mtu(1342);
  e.set_window(32, 128);
  e.set_nodelay(true, 10, 2, true);
  e.set_stream(true);
  e.update(0);
  std::uint8_t hello[3000] = {};
  (void)e.send(hello);
  (void)e.input(in);
  (void)e.input(in);  // the same datagram twice: duplicates are normal on UDP
  e.update(10);
  std::uint8_t buf[65536];
  (void)e.recv(buf);
  e.update(20);
  if (e.readable() > std::size_t{128} * 1318) std::abort();
  return 0;
}
