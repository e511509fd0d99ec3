/*
 * Parsing and encoding use the same fixed byte offsets, so a layout change in one must be made in
 * the other.
 */
#include "core/internal/transport/kcp/segment.hpp"

#include "core/internal/transport/kcp/le.hpp"

namespace zarvex::transport::kcp {

Result<ParsedSegment> parse_segment(std::span<const std::uint8_t> in) {
  if (in.size() < kSegmentOverhead) return fail("kcp: short segment header", ErrorKind::invalid);
  const std::uint8_t* p = in.data();
  ParsedSegment s;
  s.header.conv = load_le32(p);
  std::uint8_t cmd = p[4];
  // Tested before the cast, so header.cmd only ever holds one of the four enumerators, 81 to 84.
  if (cmd < static_cast<std::uint8_t>(Command::push) ||
      cmd > static_cast<std::uint8_t>(Command::window_tell))
    return fail("kcp: unknown segment command", ErrorKind::invalid);
  s.header.cmd = static_cast<Command>(cmd);
  s.header.frg = p[5];
  s.header.wnd = load_le16(p + 6);
  s.header.ts = load_le32(p + 8);
  s.header.sn = load_le32(p + 12);
  s.header.una = load_le32(p + 16);
  s.header.len = load_le32(p + 20);
  // The size check above keeps this subtraction from wrapping: 30 bytes in leave 6, so a len of 7
  // is refused.
  if (s.header.len > in.size() - kSegmentOverhead)
    return fail("kcp: segment data past the datagram", ErrorKind::invalid);
  // A view into the caller's buffer, valid only as long as that buffer is.
  s.data = in.subspan(kSegmentOverhead, s.header.len);
  s.consumed = kSegmentOverhead + s.header.len;
  return s;
}

// The caller provides 24 writable bytes at out; h.len is written as given and no data is copied.
void encode_segment_header(const SegmentHeader& h, std::uint8_t* out) {
  store_le32(out, h.conv);
  out[4] = static_cast<std::uint8_t>(h.cmd);
  out[5] = h.frg;
  store_le16(out + 6, h.wnd);
  store_le32(out + 8, h.ts);
  store_le32(out + 12, h.sn);
  store_le32(out + 16, h.una);
  store_le32(out + 20, h.len);
}

}  // namespace zarvex::transport::kcp
