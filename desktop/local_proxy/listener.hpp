// The local proxy's listener: 127.0.0.1 and a port, each connection of our own user handed to
// a thread of the I/O pool, where it lives to its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>

#include "core/pkg/result/result.hpp"

namespace zarvex::async {
class IoPool;
}

namespace quorvane::local_proxy {

// Runs for each accepted connection, on the socket's own executor.
using ServeConnection = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Binds 127.0.0.1:port (a second listener on the port fails), calls `bound`, then accepts until
// accepting fails for good; a shortage of descriptors pauses it instead. Another user's
// connection, or one whose owner the kernel cannot name, is closed before a byte is read.
boost::asio::awaitable<zarvex::Result<void>> listen_and_serve(zarvex::async::IoPool& pool,
                                                              std::uint16_t port,
                                                              std::function<void()> bound,
                                                              ServeConnection serve);

}  // namespace quorvane::local_proxy
