/*
 * Builds the one platform switch that the settings' branch selects and keeps it for the life of
 * the ProxySwitch. Switch-ons pass through a mutex and a closing flag before they reach it;
 * restores and status go straight to the platform switch.
 */
#include "desktop/system_proxy/proxy_switch.hpp"

#include "desktop/settings.hpp"
#include "desktop/system_proxy/macos_switch.hpp"
#include "desktop/system_proxy/windows_switch.hpp"

namespace quorvane::system_proxy {
namespace {

std::unique_ptr<PlatformProxySwitch> make_platform_switch(ProxyToolSettings settings) {
  switch (settings.branch) {
    case ProxyBranch::windows:
      return std::make_unique<WindowsProxySwitch>(std::move(settings));
    case ProxyBranch::macos:
      return std::make_unique<MacosProxySwitch>(std::move(settings));
    case ProxyBranch::linux_desktop:
      break;
  }
  // Moves out only this member; the SwitchTools base of `settings` stays whole for the print
  // fallback below.
  LinuxSwitchOptions options = std::move(settings.linux_desktop);
  if (options.own_proxy.host.empty()) {
    options.own_proxy = {"127.0.0.1", static_cast<std::uint16_t>(settings::kHttpProxyPort)};
  }
  if (!options.print) {
    // The lambda owns its copy of the tools, because `settings` is gone once this function
    // returns.
    options.print = [tools = SwitchTools(settings)](std::string_view line) { tools.print(line); };
  }
  return std::make_unique<LinuxProxySwitch>(std::move(options));
}

}  // namespace

ProxyToolSettings default_proxy_tool_settings() {
  ProxyToolSettings s;
  s.windows_tools_dir = settings::kWindowsToolsDir;
  return s;
}

ProxySwitch::ProxySwitch(ProxyToolSettings settings)
    : platform_(make_platform_switch(std::move(settings))) {}

Result<ProxyOutcome> ProxySwitch::set_system_proxy(std::string_view host, std::uint16_t port) {
  std::lock_guard lock(switch_on_mutex_);
  // The lock is held until switch_on returns, so closing_ cannot turn true between this test and
  // the write.
  if (closing_) return records::fail("程序正在退出，系统代理未更改");
  return platform_->switch_on({std::string(host), port});
}

void ProxySwitch::refuse_switch_on() {
  std::lock_guard lock(switch_on_mutex_);
  closing_ = true;
}

ProxySwitch& proxy_switch_global() {
  static ProxySwitch manager;
  return manager;
}

}  // namespace quorvane::system_proxy
