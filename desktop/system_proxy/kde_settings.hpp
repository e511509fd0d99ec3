// KDE Plasma's proxy setting: the "Proxy Settings" group of kioslaverc, read from the file and
// written with kwriteconfig6 (or kwriteconfig5), one argument list a run, never a shell; then
// the D-Bus signal that makes running KDE applications read it again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/process.hpp"
#include "desktop/system_proxy/desktop_settings.hpp"
#include "desktop/system_proxy/tool_commands.hpp"

namespace quorvane::system_proxy {

// The run that writes one entry (none: deletes it).
CommandLine kwriteconfig_command(std::string_view program, std::string_view key,
                                 const std::optional<std::string>& value);

// "kwriteconfig6" when it is on PATH, else "kwriteconfig5"; none when neither is.
std::optional<std::string> find_kwriteconfig();

// Whether XDG_CURRENT_DESKTOP (a colon-separated list) names KDE.
bool is_kde_desktop(std::string_view current_desktop);

class KdeProxySettings final : public DesktopSettings {
 public:
  struct Options {
    std::string config_file;  // kioslaverc; $XDG_CONFIG_HOME/kioslaverc when empty
    std::string program;      // kwriteconfig6 or kwriteconfig5
    // Tells running applications; sends reparseSlaveConfiguration on the session bus when unset.
    std::function<void()> notify;
  };
  explicit KdeProxySettings(Options options);

  DesktopKind kind() const override { return DesktopKind::kde; }
  records::Result<SettingValues> read_all() override;
  records::Result<void> write(const SettingValues& values) override;

 private:
  Options options_;
};

// The signal KDE's own proxy settings page sends after a change: /KIO/Scheduler
// org.kde.KIO.Scheduler.reparseSlaveConfiguration(""). False when no session bus is reachable.
bool send_kio_reparse_signal();

}  // namespace quorvane::system_proxy
