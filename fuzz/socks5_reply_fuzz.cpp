// The SOCKS5 server's replies as our connector reads them: never crash; a reply asking for more
// must have fewer bytes than it needs; a finished reply reads the same from its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "desktop/local_proxy/socks5_codec.hpp"

namespace {

template <typename Parse>
void check(Parse parse, std::span<const std::uint8_t> in) {
  auto taken = parse(in);
  if (!taken) return;
  if (*taken == 0) return;
  if (*taken > in.size()) std::abort();
  auto exact = parse(in.first(*taken));
  if (!exact || *exact != *taken) std::abort();
  // One byte fewer is never a whole reply.
  auto shorter = parse(in.first(*taken - 1));
  if (shorter && *shorter != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::local_proxy::socks5;
  std::span<const std::uint8_t> in(data, size);
  check(&parse_method_reply, in);
  check(&parse_connect_reply, in);
  return 0;
}
