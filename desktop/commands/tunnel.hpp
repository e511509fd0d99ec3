// The tunnel commands of the page's VPN tab and the clean-ups: connect, status, disconnect,
// check_proxy_status, cleanup_on_exit, and the clean-up when the window closes. Blocking (core
// requests, child processes, pauses): run them on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/records/records.hpp"
#include "desktop/settings.hpp"
#include "desktop/system_proxy/proxy_switch.hpp"

namespace quorvane::commands {

// The commands as the table runs them: on the process's core supervisor and proxy switch, the
// local HTTP proxy on its own runtime.
records::Result<records::Json> vpn_connect(const platform::AppHandle* app,
                                           const records::VpnConnectParams& params);
records::Json vpn_status();
records::Result<records::Json> vpn_disconnect();
records::Json cleanup_on_exit();
void cleanup_on_window_close();
// {"status": the proxy switch's status text}; never fails.
records::Json check_proxy_status();

// The same on parts the caller brings: tests and the end-to-end probe.
namespace tunnel {

using core_supervisor::Supervisor;
using system_proxy::ProxySwitch;

// Where a connect points things.
struct Setup {
  std::uint16_t socks5_port = settings::kCoreSocks5Port;
  std::uint16_t http_proxy_port = settings::kHttpProxyPort;
  // Starts the local HTTP proxy as a detached task; none starts nothing.
  std::function<void(std::uint16_t http_port, std::uint16_t socks_port)> start_http_proxy;
};

// {"connection_id", "proxy_port", "success": true}, or the error value ("无效的智能模式" for a
// smart mode other than smart1 and smart2).
records::Result<records::Json> connect(Supervisor& core, ProxySwitch& proxies,
                                       const platform::AppHandle* app,
                                       const records::VpnConnectParams& params, const Setup& setup);

// {"connected": bool, "connection_id": text or null}; never fails.
records::Json status(Supervisor& core);

// {"message": "已断开连接", "success": true}, or the stop's error value.
records::Result<records::Json> disconnect(Supervisor& core, ProxySwitch& proxies);

// Stops a running tunnel client and puts the user's proxy settings back; never fails.
void clean_up_on_window_close(Supervisor& core, ProxySwitch& proxies);

// {"message": "清理完成", "success": true}; never fails.
records::Json clean_up_on_exit(Supervisor& core, ProxySwitch& proxies);

}  // namespace tunnel

}  // namespace quorvane::commands
