// The Linux branch of the system proxy switch: the desktop's own proxy setting (GSettings, or
// KDE's kioslaverc), with the user's settings kept in a file until they are put back, so that
// neither a disconnect, a close nor a crash loses them.
//
// Rules: the user's settings are saved before the first change (a second switch-on keeps the
// first copy, and our own proxy is never saved as theirs); the setting is only touched while it
// still points at our proxy, so a proxy the user set meanwhile is never undone or switched off.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/records/result.hpp"
#include "desktop/system_proxy/desktop_proxy_rules.hpp"
#include "desktop/system_proxy/desktop_settings.hpp"
#include "desktop/system_proxy/platform_switch.hpp"

namespace quorvane::system_proxy {

// Finds the desktop's proxy setting: of the kind asked for, or (none) the one this desktop
// uses. None when no supported setting is there; `why` then says what is missing.
using DesktopSettingsFinder =
    std::function<std::unique_ptr<DesktopSettings>(std::optional<DesktopKind>, std::string& why)>;

// The product's finder: KDE when XDG_CURRENT_DESKTOP names it (and kwriteconfig is installed),
// else GSettings when its proxy schema and a persistent backend are there.
std::unique_ptr<DesktopSettings> find_desktop_settings(std::optional<DesktopKind> kind,
                                                       std::string& why);

struct LinuxSwitchOptions {
  DesktopSettingsFinder find_settings = find_desktop_settings;
  // Where the user's settings are kept; $XDG_STATE_HOME/quorvane/system-proxy.json when empty.
  std::string saved_file;
  // Our proxy, as restores and start-up look for it before a switch-on has named it.
  ProxyAddress own_proxy;
  std::function<void(std::string_view)> print;
};

class LinuxProxySwitch final : public PlatformProxySwitch {
 public:
  explicit LinuxProxySwitch(LinuxSwitchOptions options);
  ~LinuxProxySwitch() override;
  LinuxProxySwitch(const LinuxProxySwitch&) = delete;
  LinuxProxySwitch& operator=(const LinuxProxySwitch&) = delete;

  // Saves the user's settings, then points the desktop at `proxy` and reads it back; `manual`
  // when no supported setting is there.
  records::Result<ProxyOutcome> switch_on(const ProxyAddress& proxy) override;
  // Puts the saved settings back (or switches the proxy off when nothing is saved), only while
  // the setting points at our proxy. Keeps the saved copy.
  records::Result<void> restore() override;
  // restore, forgets the saved copy, then switches the proxy off if it still points at ours.
  records::Result<void> restore_and_verify() override;
  // The last resort: switches the proxy off if it points at ours; every failure ignored.
  void force_off() override;
  std::string status() override;
  // Puts back what a previous run left pointing at our proxy (the saved file). Holds this
  // user's instance lock from then on.
  Recovery recover() override;

  std::optional<SavedDesktopSettings> saved_settings() const;
  const std::string& saved_file() const { return options_.saved_file; }

 private:
  records::Result<void> restore_unlocked();
  struct Found {
    std::unique_ptr<DesktopSettings> settings;  // none: no supported setting
    SettingValues current;
    std::string missing;  // why there is none
  };
  // The setting (of `kind`, or the desktop's) and what it reads now; fails only when there is
  // one and it cannot be read.
  records::Result<Found> read(std::optional<DesktopKind> kind);
  // The saved file: absent, the settings it holds, or damaged (moved aside to `aside`; `why`
  // says what is wrong). Anything but a small regular file counts as damaged and is not read.
  struct SavedFile {
    std::optional<SavedDesktopSettings> settings;
    std::string aside;  // empty unless damaged
    std::string why;
  };
  records::Result<SavedFile> read_saved_file();
  // The saved copy: ours in memory, else the file's. A damaged file is moved aside.
  records::Result<std::optional<SavedDesktopSettings>> load_saved();
  void forget_saved();
  void print(std::string_view line) const;
  ProxyAddress own_proxy() const;

  LinuxSwitchOptions options_;
  // One operation at a time: a restore never interleaves its writes with a switch-on's.
  std::mutex operation_mutex_;
  mutable std::mutex mutex_;  // guards saved_ and own_
  std::optional<SavedDesktopSettings> saved_;
  std::optional<ProxyAddress> own_;
  int instance_lock_ = -1;
};

}  // namespace quorvane::system_proxy
