// Lines of the kernel's TCP and UDP tables, read to tell which user owns a local caller's socket:
// reading must never crash, and what reads as an entry must read the same when written back
// in the kernel's IPv6 form (where IPv4 addresses appear mapped).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/pkg/net/peer_owner.hpp"

namespace {

// The kernel's form: each 32-bit word printed as it sits in memory.
std::string kernel_hex(const zarvex::net::TcpEndpoint& ep) {
  std::string out;
  for (int w = 0; w < 4; ++w) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (3 - i);
      v |= static_cast<std::uint32_t>(ep.address[w * 4 + i]) << shift;
    }
    out += fmt::format("{:08X}", v);
  }
  return out + fmt::format(":{:04X}", ep.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto e = zarvex::net::parse_proc_tcp_line(line);
  if (!e) return 0;
  auto again = zarvex::net::parse_proc_tcp_line(
      fmt::format("   0: {} {} {:02X} 00000000:00000000 00:00000000 00000000 {} 0 {}",
                  kernel_hex(e->local), kernel_hex(e->remote), e->state, e->uid, e->inode));
  if (!again || again->local != e->local || again->remote != e->remote ||
      again->state != e->state || again->uid != e->uid || again->inode != e->inode)
    std::abort();
  return 0;
}
