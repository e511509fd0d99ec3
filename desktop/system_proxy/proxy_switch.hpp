// The system proxy switch: points the user's proxy setting at the client's local HTTP proxy,
// puts the user's settings back and makes sure the proxy ends up off. It picks the platform's
// switch (platform_switch.hpp: the desktop's own setting on Linux, the per-user registry
// settings on Windows, the network service's SOCKS proxy on macOS) and closes the door on
// switch-ons once the exit clean-up has begun.
//
// Every operation runs child processes and waits for them: call it from the blocking pool,
// never on an I/O thread or the GTK thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/records/result.hpp"
#include "desktop/system_proxy/linux_switch.hpp"
#include "desktop/system_proxy/platform_switch.hpp"
#include "desktop/system_proxy/switch_tools.hpp"

namespace quorvane::system_proxy {

template <typename T>
using Result = records::Result<T>;

enum class ProxyBranch { linux_desktop, windows, macos };

// The branch this build takes; the others are reached by choosing them (tests).
inline constexpr ProxyBranch kBuildProxyBranch =
#if defined(__APPLE__)
    ProxyBranch::macos;
#else
    ProxyBranch::linux_desktop;
#endif

// The tools, the printing and the pause of the Windows and macOS branches, and the branch.
struct ProxyToolSettings : SwitchTools {
  ProxyBranch branch = kBuildProxyBranch;
  // The Linux branch: where it finds the desktop's setting and keeps the user's (its `print`
  // is print_line, its own proxy the local HTTP proxy's port, where not set).
  LinuxSwitchOptions linux_desktop;
};

// The build's tools directory, printing to standard output.
ProxyToolSettings default_proxy_tool_settings();

class ProxySwitch {
 public:
  explicit ProxySwitch(ProxyToolSettings settings = default_proxy_tool_settings());
  ProxySwitch(const ProxySwitch&) = delete;
  ProxySwitch& operator=(const ProxySwitch&) = delete;

  // The platform's switch_on at host:port, unless refuse_switch_on has been called.
  Result<ProxyOutcome> set_system_proxy(std::string_view host, std::uint16_t port);
  Result<void> restore_system_proxy() { return platform_->restore(); }
  Result<void> restore_and_verify_system_proxy() { return platform_->restore_and_verify(); }
  void force_proxy_off() { platform_->force_off(); }
  std::string print_proxy_status() { return platform_->status(); }
  Recovery recover_after_crash() { return platform_->recover(); }
  // The process is ending: a switch-on from a connect still under way would outlive the exit
  // clean-up, so this waits for one in progress and refuses every later one.
  void refuse_switch_on();

 private:
  std::unique_ptr<PlatformProxySwitch> platform_;
  std::mutex switch_on_mutex_;  // guards closing_; held through a switch-on
  bool closing_ = false;
};

// The process's one proxy switch, made on first use.
ProxySwitch& proxy_switch_global();

}  // namespace quorvane::system_proxy
