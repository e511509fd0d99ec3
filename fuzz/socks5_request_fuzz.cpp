// SOCKS5 negotiation and requests from local applications: reading must never crash, a
// reader asking for more must ask for more than it has, and a finished message must read the
// same from exactly its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/internal/client/socks5/request.hpp"

namespace {

template <typename Parse>
void check(Parse parse, std::span<const std::uint8_t> in) {
  auto r = parse(in);
  if (!r) return;
  if (!r->value) {
    if (r->size <= in.size()) std::abort();
    return;
  }
  if (r->size > in.size()) std::abort();
  auto exact = parse(in.first(r->size));
  if (!exact || !exact->value || !(*exact->value == *r->value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvex::socks5;
  std::span<const std::uint8_t> in(data, size);
  check(parse_greeting, in);
  check(parse_request, in);
  if (auto r = parse_request(in); r && r->value) {
    (void)check_target(*r->value);
    (void)encode_reply(kRepGeneralFailure, *r->value);
  }
  return 0;
}
