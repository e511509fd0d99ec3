// The Windows switch: the per-user Internet Settings in the registry, every read and write a
// run of the registry tool, running programs told through WinINet (rundll32.exe,
// powershell.exe). On Linux the tests run it against the stand-in tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/system_proxy/switch_tools.hpp"

namespace quorvane::system_proxy {

class WindowsProxySwitch final : public ToolProxySwitch {
 public:
  explicit WindowsProxySwitch(SwitchTools tools);

  // Saves ProxyEnable, ProxyServer and ProxyOverride (unless a switch-on is still unrestored),
  // then points the proxy at `proxy` with PROXY_BYPASS_LIST.
  records::Result<ProxyOutcome> switch_on(const ProxyAddress& proxy) override;
  // Writes the saved values back; with nothing saved, switches the proxy off and deletes
  // ProxyServer and ProxyOverride where they are ours.
  records::Result<void> restore() override;
  // ProxyEnable written 0 and ProxyServer deleted, then WinINet told.
  void force_off() override;
  std::string status() override;

  // The data of one value, as the registry tool shows it ("0x1" for a REG_DWORD of 1).
  records::Result<std::string> query_registry_value(std::string_view key, std::string_view name);
  // Tells WinINet and running programs that the settings changed; never fails.
  void refresh_proxy_settings();
  std::optional<SavedProxySettings> saved_settings() const { return saved_.get(); }

 private:
  records::Result<void> put_back(const SavedProxySettings& saved);
  records::Result<void> switch_off_and_clear_ours();
  // ProxyEnable written 0 while it still reads as enabled.
  std::optional<CommandLine> command_if_still_on() override;
  void after_forcing_off() override { refresh_proxy_settings(); }
};

}  // namespace quorvane::system_proxy
