// The macOS switch: the SOCKS proxy of the network service that carries the default route, read
// and written with networksetup, the service found with route.
#pragma once

#include <optional>
#include <string>

#include "desktop/system_proxy/switch_tools.hpp"

namespace quorvane::system_proxy {

class MacosProxySwitch final : public ToolProxySwitch {
 public:
  explicit MacosProxySwitch(SwitchTools tools);

  // Saves the service's SOCKS state and, when it is on, its server (unless a switch-on is
  // still unrestored), then points the SOCKS proxy at `proxy` and switches it on.
  records::Result<ProxyOutcome> switch_on(const ProxyAddress& proxy) override;
  // Writes a saved server back (the SOCKS state is not switched on again); switches the SOCKS
  // proxy off when nothing, or a switched-off state, was saved.
  records::Result<void> restore() override;
  // The SOCKS proxy switched off.
  void force_off() override;
  std::string status() override;

 private:
  // The service every operation works on: the one that carries the default route, else the
  // first fitting one of the service list. Looked up afresh by each operation.
  records::Result<std::string> find_network_service();
  struct SocksSetting {
    bool enabled = false;
    std::optional<std::string> server;  // "server:port"
  };
  records::Result<SocksSetting> read_socks_setting(const std::string& service);
  records::Result<void> disable_proxy();
  // The service's SOCKS state switched off while it still reads as on. The restore leaves it on
  // where the user's was on, and also where the user's server could not be read or written
  // back, which leaves ours named.
  std::optional<CommandLine> command_if_still_on() override;
};

}  // namespace quorvane::system_proxy
