// The tunnel commands of the page's VPN tab and the clean-up at exit: connect, status,
// disconnect, cleanup_on_window_close and cleanup_on_exit. Blocking (core requests, child
// processes, pauses): run them on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>

#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/records/records.hpp"
#include "desktop/settings.hpp"
#include "desktop/system_proxy/proxy_switch.hpp"

namespace quorvane::commands {

// Where a connect points things; tests give their own ports and proxy starter.
struct TunnelSetup {
  std::uint16_t socks5_port = settings::kCoreSocks5Port;
  std::uint16_t http_proxy_port = settings::kHttpProxyPort;
  // Starts the local HTTP proxy as a detached task (the shell: run_http_proxy on its runtime).
  std::function<void(std::uint16_t http_port, std::uint16_t socks_port)> start_http_proxy;
};

// {"connection_id", "proxy_port", "success": true}, or the error value ("无效的智能模式" for a
// smart mode other than smart1 and smart2).
records::Result<records::Json> vpn_connect(core_supervisor::Supervisor& manager,
                                           system_proxy::ProxySwitch& proxies,
                                           const core_supervisor::AppHandle* app,
                                           const records::VpnConnectParams& params,
                                           const TunnelSetup& setup);

// {"connected": bool, "connection_id": text or null}; never fails.
records::Json vpn_status(core_supervisor::Supervisor& manager);

// {"message": "已断开连接", "success": true}, or the stop's error value.
records::Result<records::Json> vpn_disconnect(core_supervisor::Supervisor& manager,
                                              system_proxy::ProxySwitch& proxies);

// Stops a running tunnel client and puts the user's proxy settings back; never fails.
void cleanup_on_window_close(core_supervisor::Supervisor& manager,
                             system_proxy::ProxySwitch& proxies);

// {"message": "清理完成", "success": true}; never fails.
records::Json cleanup_on_exit(core_supervisor::Supervisor& manager,
                              system_proxy::ProxySwitch& proxies);

// A UUID version 4 from the system's random source, lower-case hyphenated.
std::string new_connection_id();

}  // namespace quorvane::commands
