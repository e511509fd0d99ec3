// UDP datagrams from local applications and packets from the node: reading must never crash,
// and whatever reads must encode back to the very same bytes (the packet's fragment byte
// aside, which the relay never sends).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/internal/client/socks5/udp_packet.hpp"
#include "core/internal/transport/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvex::socks5;
  using zarvex::transport::frame_length;
  using zarvex::transport::kFrameLengthSize;
  std::span<const std::uint8_t> in(data, size);

  if (auto d = parse_socks5_udp_request(in)) {
    auto back = encode_socks5_udp_response(*d);
    if (!back || !std::ranges::equal(*back, in)) std::abort();
  }

  if (auto p = parse_udp_over_tcp_packet(in)) {
    auto frame = encode_udp_over_tcp_frame(*p);
    if (!frame || frame->size() != size + kFrameLengthSize) std::abort();
    auto body = std::span(*frame).subspan(kFrameLengthSize);
    if (frame_length(std::span(*frame).first<kFrameLengthSize>()) != size) std::abort();
    if (body[0] != in[0] || body[1] != 0 || !std::ranges::equal(body.subspan(2), in.subspan(2)))
      std::abort();
    (void)encode_socks5_udp_response(*p);
  }
  return 0;
}
