#include "desktop/platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace quorvane::platform {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  // getrandom never fails for so few bytes once the pool is ready; a signal only cuts it short.
  for (std::size_t got = 0; got < b.size();) {
    const auto n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0F]);
  }
  return id;
}

}  // namespace quorvane::platform
