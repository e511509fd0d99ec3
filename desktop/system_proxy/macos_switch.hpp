// The macOS switch: the SOCKS proxy of the network service that carries the default route, read
// and written with networksetup, the service found with route.
#pragma once

#include <optional>
#include <string>

#include "desktop/system_proxy/platform_switch.hpp"
#include "desktop/system_proxy/saved_proxy_settings.hpp"
#include "desktop/system_proxy/switch_tools.hpp"

namespace quorvane::system_proxy {

class MacosProxySwitch final : public PlatformProxySwitch {
 public:
  explicit MacosProxySwitch(SwitchTools tools);

  // Saves the service's SOCKS state and, when it is on, its server (unless a switch-on is
  // still unrestored), then points the SOCKS proxy at `proxy` and switches it on.
  records::Result<ProxyOutcome> switch_on(const ProxyAddress& proxy) override;
  // Writes a saved server back (the SOCKS state is not switched on again); switches the SOCKS
  // proxy off when nothing, or a switched-off state, was saved.
  records::Result<void> restore() override;
  // Then switches the SOCKS proxy off when it still reads as on, a user's own proxy included.
  records::Result<void> restore_and_verify() override;
  // The SOCKS proxy switched off.
  void force_off() override;
  std::string status() override;
  // Nothing is kept across runs.
  Recovery recover() override { return {}; }

  // The service every operation works on: the one that carries the default route, else the
  // first fitting one of the service list. Looked up afresh by each operation.
  records::Result<std::string> find_network_service();
  std::optional<SavedProxySettings> saved_settings() const { return saved_.get(); }

 private:
  struct SocksSetting {
    bool enabled = false;
    std::optional<std::string> server;  // "server:port"
  };
  records::Result<SocksSetting> read_socks_setting(const std::string& service);
  records::Result<void> disable_proxy();

  SwitchTools tools_;
  SavedProxySlot saved_;
};

}  // namespace quorvane::system_proxy
