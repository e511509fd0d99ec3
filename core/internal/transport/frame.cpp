/*
 * Moves one length-prefixed message at a time over a connection, passing the first failed read or
 * write back to the caller.
 */
#include "core/internal/transport/frame.hpp"

#include <fmt/format.h>

namespace zarvex::transport {

asio::awaitable<Result<void>> read_frame(Connection& conn, std::vector<std::uint8_t>& payload,
                                         std::uint32_t max_size) {
  std::array<std::uint8_t, kFrameLengthSize> head;
  if (auto r = co_await stream::read_exact(conn, head); !r) co_return fail(r.error());
  std::uint32_t n = frame_length(head);
  // The length is the peer's word, so it is checked before the resize can allocate that much.
  if (n > max_size) co_return fail(fmt::format("数据包过大: {} 字节", n), ErrorKind::invalid);
  payload.resize(n);
  co_return co_await stream::read_exact(conn, payload);
}

asio::awaitable<Result<void>> write_frame(Connection& conn,
                                          std::span<const std::uint8_t> payload) {
  auto head = encode_frame_length(static_cast<std::uint32_t>(payload.size()));
  if (auto r = co_await conn.write(head); !r) co_return fail(r.error());
  // After a failure here the peer has a length without its payload, so no further frame can
  // follow.
  if (auto r = co_await conn.write(payload); !r) co_return fail(r.error());
  co_return Result<void>{};
}

}  // namespace zarvex::transport
