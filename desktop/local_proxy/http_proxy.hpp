// The local HTTP proxy: HTTP and CONNECT on 127.0.0.1, every connection carried through the
// proxy core's SOCKS5 entry. Each connection lives on one thread of an I/O pool, as the core's
// do, and its bytes move through the core's relay. Asio stays in the .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/records/result.hpp"

namespace zarvex::async {
class IoPool;
}

namespace quorvane::local_proxy {

struct HttpProxyConfig {
  std::string socks_addr;  // "127.0.0.1:<port>", for the log
  std::uint16_t socks_port = 0;
  std::uint16_t listen_port = 0;
  // A client connection with no request under way (waiting for the next head, or sending one
  // slowly) is closed after this.
  std::chrono::milliseconds client_idle_limit{std::chrono::seconds(120)};
  // Reaching a target through SOCKS5; a little over the core's own limit for the node, so that
  // the core's answer usually decides.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(35)};
  // An exchange or a tunnel in which no byte moves either way is ended after this, as the core
  // ends a silent tunnel.
  std::chrono::milliseconds transfer_idle_limit{std::chrono::seconds(300)};
};

// The process-wide configuration: the first call fills it, later calls get the same value and
// their arguments are ignored.
std::shared_ptr<const HttpProxyConfig> init_http_proxy_config(std::uint16_t http_port,
                                                              std::uint16_t socks_port);

// Called once when the listener's task ends: the bind's or the accept loop's failure.
using HttpProxyDone = std::function<void(const records::Result<void>&)>;

// Starts the listener as a detached task on `pool` with the process-wide configuration; a
// failure is printed as "启动HTTP代理转换器失败: {}" and ends the task.
void run_http_proxy(zarvex::async::IoPool& pool, std::uint16_t http_port,
                    std::uint16_t socks_port);

// run_http_proxy on the local proxy's own I/O pool, made on the first call and kept to the end
// of the process.
void start_http_proxy(std::uint16_t http_port, std::uint16_t socks_port);

// The same listener for a configuration of the caller's (tests); `done` learns how it ended.
void serve_http_proxy(zarvex::async::IoPool& pool, std::shared_ptr<const HttpProxyConfig> config,
                      HttpProxyDone done);

}  // namespace quorvane::local_proxy
