// The KCP segment header: conv(4) cmd(1) frg(1) wnd(2) ts(4) sn(4) una(4) len(4), all
// little-endian, followed by len bytes of data. Several segments may share one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pkg/result/result.hpp"

namespace zarvex::transport::kcp {

inline constexpr std::size_t kSegmentOverhead = 24;

enum class Command : std::uint8_t {
  push = 81,         // data
  ack = 82,          // acknowledges one sn
  window_ask = 83,   // asks the peer for its receive window
  window_tell = 84,  // answers window_ask
};

struct SegmentHeader {
  std::uint32_t conv = 0;
  Command cmd = Command::push;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
};

struct ParsedSegment {
  SegmentHeader header;
  std::span<const std::uint8_t> data;
  std::size_t consumed = 0;  // header and data
};

// Reads the first segment of `in`. A short header, data running past the end of `in` or an
// unknown command is ErrorKind::invalid: a datagram never splits a segment.
Result<ParsedSegment> parse_segment(std::span<const std::uint8_t> in);

// Writes the 24 header bytes to out.
void encode_segment_header(const SegmentHeader& h, std::uint8_t* out);

}  // namespace zarvex::transport::kcp
