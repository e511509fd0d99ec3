/*
 * Reads into the unfilled tail of the buffer until nothing is left; an empty buffer succeeds
 * without a read, and a failed read returns its error.
 */
#include "core/internal/client/socks5/read_exact.hpp"

namespace zarvex::socks5 {

boost::asio::awaitable<Result<void>> read_exact(transport::Connection& conn,
                                                std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await conn.read(buf);
    if (!n) co_return fail(n.error());
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace zarvex::socks5
