/*
 * Carries whole messages over the node's byte stream; both directions give up at the first read or
 * write error, which can leave a frame half transferred.
 */
#include "core/internal/client/frames.hpp"
#include "core/internal/client/socks5/read_exact.hpp"

namespace zarvex::client {

boost::asio::awaitable<Result<void>> send_frame(transport::Connection& conn,
                                                std::span<const std::uint8_t> payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: 300 bytes give 00 00 01 2c.
  std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto r = co_await conn.write(len); !r) co_return fail(r.error());
  if (auto r = co_await conn.write(payload); !r) co_return fail(r.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_frame(
    transport::Connection& conn) {
  std::uint8_t len[4];
  if (auto r = co_await socks5::read_exact(conn, len); !r) co_return fail(r.error());
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                    (std::uint32_t{len[2]} << 8) | len[3];
  // Checked before the buffer is allocated, because the length comes from the peer and could ask
  // for almost 4 GiB. Exactly kMaxFrameSize still passes.
  if (n > kMaxFrameSize) co_return fail(fmt::format("数据包过大: {} 字节", n), ErrorKind::invalid);
  std::vector<std::uint8_t> payload(n);
  // A zero length is a valid frame and gives an empty vector.
  if (n > 0)
    if (auto r = co_await socks5::read_exact(conn, payload); !r) co_return fail(r.error());
  co_return payload;
}

}  // namespace zarvex::client
