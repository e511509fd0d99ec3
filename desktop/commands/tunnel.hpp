// The tunnel commands of the page's VPN tab and the clean-ups: connect, status, disconnect,
// check_proxy_status, cleanup_on_exit, and the clean-up when the window closes. Blocking (core
// requests, child processes, pauses): run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/core_supervisor/watchdog.hpp"
#include "desktop/platform/fifo_mutex.hpp"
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
// At start, before the window shows: puts back the user's proxy settings where a run that ended
// without its clean-up (a crash, SIGKILL) left them pointing at our proxy. What the user must be
// told, when anything.
std::optional<std::string> restore_system_proxy_after_crash();

namespace tunnel {

using core_supervisor::Supervisor;
using system_proxy::ProxySwitch;

// Whether the running tunnel reaches its node within a limit; the error says why not.
using NodeCheck = std::function<records::Result<void>(std::chrono::milliseconds limit)>;

// Where a connect points things.
struct Setup {
  std::uint16_t socks5_port = settings::kCoreSocks5Port;
  std::uint16_t http_proxy_port = settings::kHttpProxyPort;
  // Starts the local HTTP proxy as a detached task; none starts nothing.
  std::function<void(std::uint16_t http_port, std::uint16_t socks_port)> start_http_proxy;
  core_supervisor::WatchdogOptions watchdog;
  // None: one SOCKS5 CONNECT through the core's entry to the connectivity check's host
  // (probe_node).
  NodeCheck check_node;
  // The connect's check waits for the core's own verdict (it dials the node three times within
  // about 5 s); the watchdog's, after each health check while connected, gives up sooner so
  // that a node that died shows within a few seconds.
  std::chrono::milliseconds connect_check_limit{10000};
  std::chrono::milliseconds watch_check_limit{4000};
};

// The tunnel of one core supervisor and one proxy switch. Its commands run one at a time, in
// the order they were asked. A connect succeeds only once the tunnel has reached its node. While
// a tunnel of ours runs, a watchdog watches the core: when the core ends or hangs, the user's
// proxy settings are put back and the tunnel reads as disconnected, without waiting for the
// page; when the node stops answering, the tunnel stays (the user chose to be connected) and
// its status says so.
class Tunnel {
 public:
  Tunnel(Supervisor& core, ProxySwitch& proxies, Setup setup = {});
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // {"connection_id", "proxy_port", "success": true, "system_proxy": {"http_proxy", "message",
  // "socks5_proxy", "state": "set" | "manual" | "failed"}}, or the error value ("无效的智能模式"
  // for a smart mode other than smart1 and smart2). A system proxy that could not be set does
  // not fail the connect: the tunnel stands, and "system_proxy" tells the page.
  records::Result<records::Json> connect(const platform::AppHandle* app,
                                         const records::VpnConnectParams& params);
  // {"connected": bool, "connection_id": text or null} and, while connected,
  // "node_answering": bool; never fails. Connected only for a tunnel this process started and
  // still holds: a core left running by an earlier run does not count.
  records::Json status();
  // {"message": "已断开连接", "success": true, "system_proxy": {"state": "restored"} or
  // {"message", "state": "failed"}}, or the stop's error value.
  records::Result<records::Json> disconnect();
  // Stops the tunnel client this process started, if it runs, and puts the user's proxy
  // settings back; never fails.
  void clean_up_on_window_close();
  // {"message": "清理完成", "success": true}; never fails.
  records::Json clean_up_on_exit();

  Supervisor& core() { return core_; }
  // How many tunnel commands hold or wait for their turn.
  std::uint64_t commands_in_turn() const { return lock_.queued(); }

 private:
  // The watchdog's reports: the tunnel of `watch` is gone; its node answers again or no more.
  void on_core_lost(std::uint64_t watch, core_supervisor::CoreLoss loss);
  void on_node(std::uint64_t watch, std::optional<std::string> fault);
  void watch_core();
  void stop_watching();
  // Whether a tunnel client this process started runs on the core.
  bool ours_running();

  Supervisor& core_;
  ProxySwitch& proxies_;
  Setup setup_;
  platform::FifoMutex lock_;  // the tunnel commands' turn, first come first served
  // Under lock_: the watch of the tunnel we run, and the number of the core it watches.
  std::optional<std::uint64_t> watch_;
  std::uint64_t watched_core_ = 0;
  // The node's state for the watch it belongs to; its own lock, as the watchdog reports it
  // while a command may hold lock_.
  std::mutex node_mutex_;
  std::uint64_t node_watch_ = 0;
  bool node_answering_ = true;
  core_supervisor::CoreWatchdog watchdog_;  // last: its thread calls on_core_lost and on_node
};

// The process's tunnel, made on first use.
Tunnel& tunnel_global();

}  // namespace tunnel

}  // namespace quorvane::commands
