// The tunnel commands of the page's VPN tab and the clean-ups: connect, status, disconnect,
// check_proxy_status, cleanup_on_exit, and the clean-up when the window closes. Blocking (core
// requests, child processes, pauses): run them on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/backend/fifo_mutex.hpp"
#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/core_supervisor/watchdog.hpp"
#include "desktop/records/records.hpp"
#include "desktop/settings.hpp"
#include "desktop/system_proxy/proxy_switch.hpp"

namespace quorvane::commands {

// The commands as the table runs them: on the process's tunnel (its core supervisor and proxy
// switch), the local HTTP proxy on its own runtime.
records::Result<records::Json> vpn_connect(const platform::AppHandle* app,
                                           const records::VpnConnectParams& params);
records::Json vpn_status();
records::Result<records::Json> vpn_disconnect();
records::Json cleanup_on_exit();
void cleanup_on_window_close();
// {"status": the proxy switch's status text}; never fails.
records::Json check_proxy_status();

namespace tunnel {

using core_supervisor::Supervisor;
using system_proxy::ProxySwitch;

// Where a connect points things.
struct Setup {
  std::uint16_t socks5_port = settings::kCoreSocks5Port;
  std::uint16_t http_proxy_port = settings::kHttpProxyPort;
  // Starts the local HTTP proxy as a detached task; none starts nothing.
  std::function<void(std::uint16_t http_port, std::uint16_t socks_port)> start_http_proxy;
  core_supervisor::WatchdogOptions watchdog;
};

// The tunnel of one core supervisor and one proxy switch. Its commands run one at a time, in
// the order they were asked. While a tunnel of ours runs, a watchdog watches the core: when the
// core ends or hangs, the user's proxy settings are put back and the tunnel reads as
// disconnected, without waiting for the page.
class Tunnel {
 public:
  Tunnel(Supervisor& core, ProxySwitch& proxies, Setup setup = {});
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // {"connection_id", "proxy_port", "success": true}, or the error value ("无效的智能模式" for a
  // smart mode other than smart1 and smart2).
  records::Result<records::Json> connect(const platform::AppHandle* app,
                                         const records::VpnConnectParams& params);
  // {"connected": bool, "connection_id": text or null}; never fails. Connected only for a
  // tunnel this process started and still holds: a core left running by an earlier run does
  // not count.
  records::Json status();
  // {"message": "已断开连接", "success": true}, or the stop's error value.
  records::Result<records::Json> disconnect();
  // Stops a running tunnel client and puts the user's proxy settings back; never fails.
  void clean_up_on_window_close();
  // {"message": "清理完成", "success": true}; never fails.
  records::Json clean_up_on_exit();

  Supervisor& core() { return core_; }
  // How many tunnel commands hold or wait for their turn.
  std::uint64_t commands_in_turn() const { return lock_.queued(); }

 private:
  // The watchdog's report: the tunnel of `watch` is gone.
  void on_core_lost(std::uint64_t watch, core_supervisor::CoreLoss loss);
  void watch_core();
  void stop_watching();

  Supervisor& core_;
  ProxySwitch& proxies_;
  Setup setup_;
  backend::FifoMutex lock_;  // the tunnel commands' turn, first come first served
  // Under lock_: the watch of the tunnel we run, and the number of the core it watches.
  std::optional<std::uint64_t> watch_;
  std::uint64_t watched_core_ = 0;
  core_supervisor::CoreWatchdog watchdog_;  // last: its thread calls on_core_lost
};

// The process's tunnel, made on first use.
Tunnel& tunnel_global();

}  // namespace tunnel

}  // namespace quorvane::commands
