// The Linux branch's rules over the desktop's proxy setting, as pure functions: the values that
// point it at our local proxy, whether it still points there, how it is switched off, and the
// file that keeps the user's own settings until they are put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/result.hpp"
#include "desktop/system_proxy/desktop_settings.hpp"
#include "desktop/system_proxy/proxy_address.hpp"

namespace quorvane::system_proxy {

inline constexpr std::string_view kGnomeProxySchema = "org.gnome.system.proxy";
inline constexpr std::string_view kKdeProxyGroup = "Proxy Settings";

// The hosts that bypass our proxy: the Windows bypass list in the desktops' notation
// ("127.*" -> "127.0.0.0/8", "172.16.*" -> "172.16.0.0/16", "<local>" has no equal), with ::1.
std::vector<std::string> bypass_hosts();

// The values that point the desktop at `proxy`: every protocol through it, the bypass list,
// the switch (GSettings mode, KDE ProxyType) last.
SettingValues switch_on_values(DesktopKind kind, const ProxyAddress& proxy);
// The switch alone, set to "no proxy".
SettingValues switch_off_values(DesktopKind kind);
// True while the desktop's proxy is on and names `proxy` for http or https.
bool points_at(DesktopKind kind, const SettingValues& current, const ProxyAddress& proxy);

struct ProxyState {
  bool enabled = false;
  std::optional<std::string> server;  // "host:port" of its http proxy, when one is named
};
ProxyState proxy_state(DesktopKind kind, const SettingValues& current);

// Keys that hold a secret: never written to our file, never touched (the switch leaves them).
bool is_secret_key(std::string_view key);

// The user's settings as they were before the first switch-on.
struct SavedDesktopSettings {
  DesktopKind kind = DesktopKind::gnome;
  ProxyAddress proxy;    // what the switch-on pointed the desktop at
  SettingValues values;  // every key but the secret ones; `current` is not kept
  bool operator==(const SavedDesktopSettings&) const = default;
};

// The values that put `saved` back over `current`, in saved order: only keys the switch-on wrote
// that still hold what it wrote, and only where the saved value differs. A key the user changed
// since stays theirs (a protocol's host and port count as one); the switch (GNOME's mode, KDE's
// ProxyType) also stays on while the user has named a proxy of their own for http or https,
// which putting back "no proxy" would switch off.
SettingValues restore_values(const SavedDesktopSettings& saved, const SettingValues& current);

// What to save from the setting as it reads now: every key but the secret ones, and the keys
// the switch-on writes that the setting does not hold yet (as none, so a restore removes them).
SavedDesktopSettings settings_to_save(DesktopKind kind, const ProxyAddress& proxy,
                                      const SettingValues& current);

// The saved file's text (JSON) and its reader; the reader refuses anything it did not write,
// a truncated or altered file included, with a description.
std::string encode_saved_settings(const SavedDesktopSettings& saved);
records::Result<SavedDesktopSettings> decode_saved_settings(std::string_view text);

// GVariant text of a string ("'text'"), and the string a GVariant string text holds.
std::string gvariant_string(std::string_view text);
std::optional<std::string> gvariant_string_value(std::string_view text);

}  // namespace quorvane::system_proxy
