// GSettings' org.gnome.system.proxy and its child schemas (http, https, ftp, socks) through GIO:
// the proxy setting GNOME and every desktop that reads GSettings follow.
#pragma once

#include <optional>
#include <string>

#include "desktop/system_proxy/desktop_settings.hpp"

typedef struct _GSettingsBackend GSettingsBackend;

namespace quorvane::system_proxy {

class GSettingsProxySettings final : public DesktopSettings {
 public:
  // `backend`: none for GIO's default one (dconf on a desktop); tests bring a key-file backend.
  explicit GSettingsProxySettings(GSettingsBackend* backend = nullptr);
  ~GSettingsProxySettings() override;
  GSettingsProxySettings(const GSettingsProxySettings&) = delete;
  GSettingsProxySettings& operator=(const GSettingsProxySettings&) = delete;

  DesktopKind kind() const override { return DesktopKind::gnome; }
  records::Result<SettingValues> read_all() override;
  // Each schema's keys are applied together; then waits until the backend has stored them.
  records::Result<void> write(const SettingValues& values) override;

 private:
  GSettingsBackend* backend_;
};

// Why GIO's default GSettings cannot be the desktop's proxy setting here, or none when it can:
// the schema is not installed, the backend keeps values only in memory (no dconf), or dconf's
// session bus cannot be reached.
std::optional<std::string> gsettings_unavailable_reason();

}  // namespace quorvane::system_proxy
