/*
 * Fills a span by repeated single reads.
 */
#include "core/pkg/stream/connection.hpp"

namespace zarvex::stream {

asio::awaitable<Result<void>> read_exact(Connection& conn, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await conn.read(buf);
    // Even a partly filled buffer ends in eof here, its count unreported.
    if (!n) co_return fail(n.error());
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace zarvex::stream
