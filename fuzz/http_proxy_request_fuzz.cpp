// The local HTTP proxy's request reader on a client's first bytes: it must never crash, must
// decide once the head has ended or no more bytes come, must never claim a head longer than
// its input, and must decide the same whether the bytes came at once or the head was read first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "desktop/local_proxy/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::local_proxy;
  if (size > kMaxRequestHead) return 0;
  std::span<const std::uint8_t> in(data, size);
  const auto complete = parse_proxy_request(in, true);
  if (complete.status == ProxyRequestStatus::need_more) std::abort();
  if (complete.head_size > size) std::abort();
  const auto partial = parse_proxy_request(in, false);
  if (partial.status == ProxyRequestStatus::need_more) return 0;
  // A decided head reads the same from exactly its own bytes.
  const auto head = parse_proxy_request(in.first(partial.head_size), false);
  if (head.status != partial.status || head.host != partial.host || head.port != partial.port ||
      head.head_size != partial.head_size) {
    std::abort();
  }
  return 0;
}
