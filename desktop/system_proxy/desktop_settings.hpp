// The desktop's own proxy setting on Linux, as the Linux branch of the switch sees it: a flat list
// of keys with their values as text, behind one narrow interface. GSettings (GNOME and every
// desktop that reads it) and KDE's kioslaverc implement it; tests bring their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/result.hpp"

namespace quorvane::system_proxy {

enum class DesktopKind { gnome, kde };

// "gnome" / "kde", as the saved file names them.
std::string_view desktop_kind_name(DesktopKind kind);
std::optional<DesktopKind> desktop_kind_from_name(std::string_view name);

// One key of the setting.
struct SettingValue {
  std::string scope;  // the GSettings schema id, or the kioslaverc group
  std::string key;
  // The user's own value: a GVariant in its text form (GSettings) or the unescaped text
  // (kioslaverc). None: the key holds nothing of the user's (at its default, or not written).
  std::optional<std::string> value;
  // What the key reads as now, the default included; written values leave it unused.
  std::string current;
  bool operator==(const SettingValue&) const = default;
};
using SettingValues = std::vector<SettingValue>;

class DesktopSettings {
 public:
  virtual ~DesktopSettings() = default;
  virtual DesktopKind kind() const = 0;
  // Every key: the schema and its child schemas, or every entry of the group.
  virtual records::Result<SettingValues> read_all() = 0;
  // Writes each value in order (none: back to the default, or the entry removed), waits until
  // they are stored, and tells running applications. `current` is not looked at.
  virtual records::Result<void> write(const SettingValues& values) = 0;
};

}  // namespace quorvane::system_proxy
