// The system proxy switch: points the user's proxy setting at the client's local HTTP proxy,
// puts the user's settings back and makes sure the proxy ends up off. One branch per platform:
// the desktop's own setting on Linux (linux_switch.cpp: GSettings or KDE's kioslaverc), the
// per-user Windows settings (windows.cpp: every read and write a run of the registry tool, the
// refresh rundll32.exe and powershell.exe; on Linux run by the tests against the stand-in
// tools) and the macOS network service (macos.cpp).
//
// Every operation runs child processes and waits for them: call it from the blocking pool,
// never on an I/O thread or the GTK thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/process.hpp"
#include "desktop/records/result.hpp"
#include "desktop/system_proxy/linux_switch.hpp"
#include "desktop/system_proxy/tool_commands.hpp"

namespace quorvane::system_proxy {

template <typename T>
using Result = records::Result<T>;

// The user's settings as they were before the switch-on.
struct SavedProxySettings {
  std::optional<std::string> proxy_server;    // absent when its read failed
  std::optional<std::string> proxy_override;  // absent when its read failed
  bool proxy_enable = false;                  // ProxyEnable read as "0x1"
  bool operator==(const SavedProxySettings&) const = default;
};

enum class ProxyBranch { linux_desktop, windows, macos };

// The branch this build takes; the others are reached by choosing them (tests).
inline constexpr ProxyBranch kBuildProxyBranch =
#if defined(__APPLE__)
    ProxyBranch::macos;
#else
    ProxyBranch::linux_desktop;
#endif

struct ProxyToolSettings {
  ProxyBranch branch = kBuildProxyBranch;
  // The Linux branch: where it finds the desktop's setting and keeps the user's (its `print`
  // is this struct's print_line).
  LinuxSwitchOptions linux_desktop;
  // Where "reg", "rundll32.exe" and "powershell.exe" are run from; empty: found on PATH.
  std::string windows_tools_dir;
  // Receives each status line the switch prints; standard output when empty.
  std::function<void(std::string_view)> print_line;
  // The pause after a refresh, for the settings to reach running programs.
  std::chrono::milliseconds refresh_pause{100};
};

// The build's tools directory, printing to standard output.
ProxyToolSettings default_proxy_tool_settings();

// Runs one of the switch's tools as the switch does: the Windows tools from the settings'
// directory, the others from PATH; waited for, output captured.
Result<platform::ProcessOutput> run_system_tool(
    const CommandLine& command, const ProxyToolSettings& settings = default_proxy_tool_settings());

class ProxySwitch {
 public:
  explicit ProxySwitch(ProxyToolSettings settings = default_proxy_tool_settings());
  ProxySwitch(const ProxySwitch&) = delete;
  ProxySwitch& operator=(const ProxySwitch&) = delete;

  // The data of one value, as the registry tool shows it ("0x1" for a REG_DWORD of 1).
  Result<std::string> query_registry_value(std::string_view key, std::string_view name);
  // Tells WinINet and running programs that the settings changed; never fails.
  void refresh_proxy_settings();
  // Prints the state and returns "代理启用: {}\n代理服务器: {}"; never fails.
  std::string print_proxy_status();

  // Saves the user's settings (unless a switch-on is still unrestored), then points the
  // proxy at host:port with PROXY_BYPASS_LIST. `manual` only on Linux, where no supported
  // setting was found.
  Result<ProxyOutcome> set_system_proxy(std::string_view host, std::uint16_t port);
  // Writes the saved settings back, or switches the proxy off and deletes ProxyServer and
  // ProxyOverride when nothing was saved. Keeps the saved settings.
  Result<void> restore_system_proxy();
  // restore_system_proxy, forgets the saved settings, and forces ProxyEnable to 0 when it
  // still reads as enabled.
  Result<void> restore_and_verify_system_proxy();
  // The last resort when a restore has failed: ProxyEnable written 0 and ProxyServer deleted,
  // then WinINet told, every result ignored.
  void force_proxy_off();

  std::optional<SavedProxySettings> saved_settings() const;

  // At start, before any switch-on: on Linux, puts back what a run that ended without its
  // clean-up left pointing at our proxy. Nothing on the other branches.
  Recovery recover_after_crash();
  // The process is ending: a switch-on from a connect still under way would outlive the exit
  // clean-up, so this waits for one in progress and refuses every later one.
  void refuse_switch_on();

  // The macOS path (macos.cpp): the SOCKS proxy of the network service that carries the
  // default route.
  Result<std::string> find_macos_network_service();
  Result<void> disable_macos_proxy();
  Result<void> set_macos_system_proxy(std::string_view host, std::uint16_t port);
  Result<void> restore_macos_system_proxy();

 private:
  // The Windows path (windows.cpp): the per-user Internet Settings in the registry.
  Result<void> set_windows_system_proxy(std::string_view host, std::uint16_t port);
  Result<void> restore_windows_system_proxy();

  Result<platform::ProcessOutput> run(const CommandLine& command);
  void print(std::string_view line);
  void save_unless_held(SavedProxySettings settings);
  // Also the macOS branch's verification, as on Windows.
  Result<void> restore_and_verify_windows_system_proxy();
  void force_windows_proxy_off();
  std::string print_windows_proxy_status();

  struct SavedSlot {
    std::mutex mutex;
    std::optional<SavedProxySettings> value;
  };

  ProxyToolSettings settings_;
  std::shared_ptr<SavedSlot> saved_settings_;
  std::unique_ptr<LinuxProxySwitch> linux_desktop_;  // on the Linux branch only
  std::mutex switch_on_mutex_;  // guards closing_; held through a switch-on
  bool closing_ = false;
};

// The process's one proxy switch, made on first use.
ProxySwitch& proxy_switch_global();

}  // namespace quorvane::system_proxy
