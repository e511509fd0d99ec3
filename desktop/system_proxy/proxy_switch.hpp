// The system proxy switch: points the user's proxy setting at the client's local HTTP proxy,
// puts the user's settings back and makes sure the proxy ends up off. One branch per platform:
// the per-user Windows settings (windows.cpp: every read and write a run of the registry tool,
// the refresh rundll32.exe and powershell.exe) and the macOS network service (macos.cpp).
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

struct ProxyToolSettings {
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
  // proxy at host:port with PROXY_BYPASS_LIST.
  Result<void> set_system_proxy(std::string_view host, std::uint16_t port);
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

  struct SavedSlot {
    std::mutex mutex;
    std::optional<SavedProxySettings> value;
  };

  ProxyToolSettings settings_;
  std::shared_ptr<SavedSlot> saved_settings_;
};

// The process's one proxy switch, made on first use.
ProxySwitch& proxy_switch_global();

}  // namespace quorvane::system_proxy
