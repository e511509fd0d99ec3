// Our SOCKS5 connector (RFC 1928, CONNECT, no authentication) into the proxy core's SOCKS5 port
// on 127.0.0.1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/pkg/result/result.hpp"
#include "core/pkg/stream/connection.hpp"

namespace zarvex::stream {
class SocketConnection;
}

namespace quorvane::local_proxy::socks5 {

// A connection to host:port through the SOCKS5 server at 127.0.0.1:socks_port, made within
// `deadline` (ErrorKind::timeout after it), on the calling coroutine's executor. What we send
// there is the user's traffic: a server that runs as another user is refused. `early` goes
// out with the request, ahead of the reply: the server passes it on once the target stands
// (and drops it when it refuses).
boost::asio::awaitable<zarvex::Result<std::shared_ptr<zarvex::stream::SocketConnection>>> connect(
    std::uint16_t socks_port, const std::string& host, std::uint16_t port,
    zarvex::stream::TimePoint deadline, std::span<const std::uint8_t> early = {});

}  // namespace quorvane::local_proxy::socks5
